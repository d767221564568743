/*
 * Picks a capture session's next step from its change pacing and still-repeat timers: grab, repeat
 * the last picture, or wait.
 */
#include "platform/capture/frame_timing.h"

namespace qrvl::capture {

FrameStep next_frame_step(const ChangePacing& pacing, const StillRepeat& repeat, int64_t now_us, bool visible,
                          bool have_picture) {
  if (!visible) return {FrameStep::kWait, std::nullopt};
  if (pacing.pending()) {
    if (now_us >= pacing.due_us()) return {FrameStep::kGrab, std::nullopt};
    return {FrameStep::kWait, pacing.due_us()};
  }
  // With no picture there is nothing to repeat, so only a change can bring a frame.
  if (!have_picture) return {FrameStep::kWait, std::nullopt};
  if (now_us >= repeat.due_us()) return {FrameStep::kRepeat, std::nullopt};
  return {FrameStep::kWait, repeat.due_us()};
}

}  // namespace qrvl::capture
