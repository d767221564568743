#pragma once
// The GPU step of the hardware path: BGRA frame → NV12 texture of the encoder's size, handed to
// the encoder slot. The handler keeps one pipeline per capture session.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "encoder/frame_slot.h"
#include "platform/capture/capture.h"
#include "platform/d3d11/video.h"

namespace qrvl::video {

// The converter's cached objects for one set of sizes; owned by the capture handler. Always
// complete: a pipeline exists only with all six objects.
struct GpuPipeline {
  d3d11::VideoDevicePtr video_device;
  d3d11::VideoContextPtr video_context;
  d3d11::VideoProcessorEnumeratorPtr enumerator;
  d3d11::VideoProcessorPtr processor;
  d3d11::VideoProcessorOutputViewPtr output_view;
  d3d11::Texture2DPtr texture;  // NV12, output_width × output_height
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;

  GpuPipeline() = default;
  GpuPipeline(GpuPipeline&&) = default;
  GpuPipeline& operator=(GpuPipeline&&) = default;
  // Releases the objects in the order above (members would otherwise go in reverse).
  ~GpuPipeline();
};

class GpuConverter {
 public:
  virtual ~GpuConverter() = default;
  // Converts `frame` to out_width × out_height (rounded down to even sizes, at least 2) and
  // submits it to `slot` with `timestamp_us`. Builds or replaces `pipeline` when the sizes
  // change; a failed build keeps the earlier one. An error means nothing was submitted.
  virtual Status convert_on_gpu(std::unique_ptr<GpuPipeline>& pipeline, const capture::CapturedFrame& frame,
                                uint32_t out_width, uint32_t out_height, uint64_t timestamp_us,
                                encoder::FrameSlot& slot) = 0;
};

// The program's converter, on the CPU-backed video processor.
std::shared_ptr<GpuConverter> make_gpu_converter();
// The same over other interface queries (tests inject faults through them). `interfaces` must
// outlive the converter.
std::shared_ptr<GpuConverter> make_gpu_converter(d3d11::VideoInterfaces& interfaces);

}  // namespace qrvl::video
