#pragma once
// The GPU step of the hardware path: BGRA frame → NV12 texture of the encoder's size, handed to
// the encoder slot. The handler keeps one pipeline per capture session.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "encoder/frame_slot.h"
#include "platform/capture/capture.h"

namespace qrvl::video {

// The converter's cached objects for one set of sizes; owned by the capture handler.
class GpuPipeline {
 public:
  virtual ~GpuPipeline() = default;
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

// The program's converter.
std::shared_ptr<GpuConverter> make_gpu_converter();

}  // namespace qrvl::video
