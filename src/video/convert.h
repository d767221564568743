#pragma once
// CPU conversion of one captured RGB frame into the sink's picture format, scaled to the target.

#include <cstdint>
#include <span>

#include "video/video_sink.h"

namespace qrvl::video {

// `data` holds the frame (its size is the readable length); pixel (x, y) starts at y*stride + 4*x.
// rgba: bytes R,G,B,A (GDI frames); otherwise B,G,R,A. `target` is TargetHeight as loaded (0 = 1080).
// Delivers exactly once or drops the frame silently.
void convert_and_deliver(const VideoSink& sink, std::span<const uint8_t> data, uint32_t stride,
                         uint32_t width, uint32_t height, bool rgba, uint32_t target,
                         uint64_t timestamp_us);

}  // namespace qrvl::video
