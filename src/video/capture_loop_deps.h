#pragma once
// run_capture with its platform libraries and clock handed in (tests pass doubles).

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/shared_state.h"
#include "platform/capture/capture.h"
#include "platform/gdi/gdi.h"
#include "video/capture_handler.h"
#include "video/video_sink.h"

namespace qrvl::video {

inline constexpr int64_t kCapturePollIntervalMs = 50;
inline constexpr int64_t kCaptureRestartPauseMs = 300;
inline constexpr uint32_t kGdiFailureLimit = 30;

struct CaptureLoopDeps {
  capture::CaptureLibrary* capture = nullptr;  // borrowed for the call
  gdi::GdiLibrary* gdi = nullptr;              // borrowed for the call
  Clock* clock = nullptr;                      // the system clock when null
  HandlerDeps handler;                         // for every session's handler; its deliver also serves GDI frames
};

void run_capture_with(VideoSink sink, std::string kind, uint32_t id, TargetHeight target_height, uint32_t fps,
                      StopFlag stop, CaptureLoopDeps deps);

}  // namespace qrvl::video
