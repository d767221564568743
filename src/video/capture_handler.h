#pragma once
// The frame handler of one capture session: paces frames to the frame rate, tries the GPU step
// on the hardware path, reads frames back to memory otherwise, dumps one frame on request and
// hands CPU frames to convert_and_deliver.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/shared_state.h"
#include "platform/capture/capture.h"
#include "platform/image/image.h"
#include "video/gpu_converter.h"
#include "video/video_sink.h"

namespace qrvl::video {

// What the capture loop hands to every new handler.
struct HandlerParams {
  TargetHeight target;
  StopFlag stop;
  SessionClosedFlag closed;
  VideoSink sink;
  uint32_t fps = 0;
};

// convert_and_deliver's signature.
using DeliverFn = std::function<void(const VideoSink& sink, std::span<const uint8_t> data, uint32_t stride,
                                     uint32_t width, uint32_t height, bool rgba, uint32_t target,
                                     uint64_t timestamp_us)>;

// The handler's collaborators; empty members take the program's own.
struct HandlerDeps {
  Clock* clock = nullptr;                // monotonic time; the system clock by default
  std::shared_ptr<GpuConverter> gpu;     // make_gpu_converter()
  image::ImageSaver* images = nullptr;   // image::file_image_saver()
  DeliverFn deliver;                     // convert_and_deliver
  const Env* env = nullptr;              // env()
};

struct OutputSize {
  uint32_t width, height;
  bool operator==(const OutputSize&) const = default;
};
// The hardware path's output size for a frame and TargetHeight as loaded (0 = 1080): scaled down
// to the target with the width in proportion, each at least 2; never scaled up.
OutputSize gpu_output_size(uint32_t width, uint32_t height, uint32_t target);

class CaptureHandler final : public capture::FrameHandler {
 public:
  CaptureHandler(HandlerParams params, HandlerDeps deps);
  Status on_frame(const capture::CapturedFrame& frame, capture::CaptureControl& control) override;
  Status on_closed() override;

 private:
  void dump_frame(const std::string& path, const uint8_t* bytes, uint32_t length, uint32_t row_pitch, uint32_t width, uint32_t height);
  uint64_t elapsed_us();

  std::unique_ptr<GpuPipeline> gpu_pipeline_;
  Clock* clock_;
  int64_t start_us_;
  int64_t frame_interval_ns_;
  int64_t tolerance_ns_;
  std::optional<int64_t> next_due_ns_;
  TargetHeight target_;
  StopFlag stop_;
  SessionClosedFlag closed_;
  VideoSink sink_;
  bool dump_done_ = false;
  bool gpu_error_reported_ = false;
  std::shared_ptr<GpuConverter> gpu_;
  image::ImageSaver* images_;
  DeliverFn deliver_;
  const Env* env_;
};

// Called by the capture library on the session thread; keeps neither device nor context.
std::unique_ptr<CaptureHandler> make_capture_handler(HandlerParams params, const d3d11::DevicePtr& device,
                                                     const d3d11::DeviceContextPtr& context, HandlerDeps deps = {});

inline Status handle_captured_frame(CaptureHandler& handler, const capture::CapturedFrame& frame,
                                    capture::CaptureControl& control) {
  return handler.on_frame(frame, control);
}
inline Status mark_capture_closed(CaptureHandler& handler) { return handler.on_closed(); }

}  // namespace qrvl::video
