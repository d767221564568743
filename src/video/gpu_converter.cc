#include "video/gpu_converter.h"

namespace qrvl::video {
namespace {

// Until the Direct3D 11 layer has a video processor, every frame takes the CPU path.
class NoVideoProcessor final : public GpuConverter {
 public:
  Status convert_on_gpu(std::unique_ptr<GpuPipeline>&, const capture::CapturedFrame&, uint32_t, uint32_t, uint64_t,
                        encoder::FrameSlot&) override {
    return Error("the Direct3D 11 video processor is not available");
  }
};

}  // namespace

std::shared_ptr<GpuConverter> make_gpu_converter() { return std::make_shared<NoVideoProcessor>(); }

}  // namespace qrvl::video
