#pragma once

#include <cstdint>
#include <string>

#include "base/shared_state.h"
#include "video/video_sink.h"

namespace qrvl::video {

// Captures the monitor or window until `stop` is set. Blocking; runs on the runtime's blocking pool.
void run_capture(VideoSink sink, std::string kind, uint32_t id, TargetHeight target_height, uint32_t fps,
                 StopFlag stop);

}  // namespace qrvl::video
