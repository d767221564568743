/*
 * Runs screen or window capture until the stop flag is set. It starts a Windows Graphics Capture
 * session whose factory builds a CaptureHandler per session, then polls until stop or until that
 * session's closed flag is set, tears the session down and restarts after a pause. If the very
 * first start fails, the GDI fallback loop takes over. A failed start after a restart, or a
 * session thread that could not be created, ends capture. run_capture supplies the capture and GDI
 * libraries, and the stop flag is the only way to end the loop from outside.
 */
#include "video/capture_loop.h"

#include <cmath>
#include <variant>

#include "base/status_line.h"
#include "video/capture_loop_deps.h"
#include "video/convert.h"

namespace qrvl::video {
namespace {

bool stopped(const StopFlag& stop) { return stop->load(std::memory_order_relaxed); }

// The GDI fallback: chooses its source by the configured id and captures it until stop, or
// until the source has failed kGdiFailureLimit times in a row.
void run_gdi_fallback(const VideoSink& sink, bool window_mode, uint32_t id, const TargetHeight& target, uint32_t fps,
                      const StopFlag& stop, gdi::GdiLibrary& gdi, Clock& clock, const DeliverFn& deliver) {
  // Monitor choice goes to an exact handle match first (compared as 32-bit), then the first
  // monitor reported primary, then the first listed. A window needs an exact match or nothing is
  // captured.
  std::variant<gdi::Monitor, gdi::Window> source;
  if (!window_mode) {
    auto monitors = gdi.list_monitors();
    if (!monitors.ok()) {
      status_line("монитор не найден: " + monitors.error().to_string());
      return;
    }
    if (monitors->empty()) {
      status_line("монитор не найден: мониторы не найдены");
      return;
    }
    const gdi::Monitor* chosen = nullptr;
    for (const auto& m : *monitors)
      if (static_cast<uint32_t>(m.handle) == id) {
        chosen = &m;
        break;
      }
    for (size_t i = 0; !chosen && i < monitors->size(); ++i) {
      auto primary = gdi.is_primary((*monitors)[i]);
      if (primary.ok() && *primary) chosen = &(*monitors)[i];  // an error counts as not primary
    }
    source = chosen ? *chosen : monitors->front();
  } else {
    auto windows = gdi.list_windows();
    if (!windows.ok()) {
      status_line("окно не найдено: " + windows.error().to_string());
      return;
    }
    const gdi::Window* chosen = nullptr;
    for (const auto& w : *windows)
      if (static_cast<uint32_t>(w.handle) == id) {
        chosen = &w;
        break;
      }
    if (!chosen) {
      status_line("окно не найдено: окно " + std::to_string(id) + " не найдено");
      return;
    }
    source = *chosen;
  }

  status_line("захват через GDI/BitBlt (фолбэк)");
  const int64_t interval_ns = std::llround(1.0 / std::max<uint32_t>(fps, 1) * 1e9);
  const int64_t start_us = clock.now_us();
  uint32_t failures = 0;
  while (!stopped(stop)) {
    const int64_t t0 = clock.now_us();
    auto image = std::holds_alternative<gdi::Monitor>(source) ? gdi.capture_monitor(std::get<gdi::Monitor>(source))
                                                              : gdi.capture_window(std::get<gdi::Window>(source));
    if (image.ok()) {
      const uint32_t t = target->load(std::memory_order_relaxed);
      const uint64_t timestamp = static_cast<uint64_t>(std::max<int64_t>(0, clock.now_us() - start_us));
      // The stride is width * 4 with tightly packed rows, and true marks the pixels as RGBA.
      deliver(sink, image->pixels, image->width * 4, image->width, image->height, true, t, timestamp);
      failures = 0;
    } else {
      status_line("кадр не снят: " + image.error().to_string());
      // Returns on the kGdiFailureLimit-th failure in a row. With a limit of 3, the third
      // consecutive failure sees failures == 2 and ends the loop. Any success resets the count.
      if (failures >= kGdiFailureLimit - 1) {
        status_line("источник недоступен, захват остановлен");
        return;
      }
      ++failures;
    }
    const int64_t spent_ns = (clock.now_us() - t0) * 1000;
    // Sleeps out the rest of the interval, rounded up to whole microseconds. With 33333333 ns due
    // and 10 ms spent, that is 23334 us. An overrun frame gets no sleep.
    if (spent_ns < interval_ns) clock.sleep_us((interval_ns - spent_ns + 999) / 1000);
  }
}

}  // namespace

void run_capture_with(VideoSink sink, std::string kind, uint32_t id, TargetHeight target_height, uint32_t fps,
                      StopFlag stop, CaptureLoopDeps deps) {
  Clock& clock = deps.clock ? *deps.clock : system_clock();
  // The handler gets the loop's clock unless it has its own, so timestamps and pacing share one
  // time source.
  if (!deps.handler.clock) deps.handler.clock = &clock;
  const DeliverFn deliver = deps.handler.deliver ? deps.handler.deliver : DeliverFn(convert_and_deliver);

  const bool window_mode = kind == "window";
  uint64_t item = id;
  // Monitor id 0 means the monitor at point (0, 0). An all-ones result maps the item back to 0.
  // The GDI fallback still receives the original id.
  if (!window_mode && id == 0) {
    item = deps.gdi->monitor_from_point(0, 0);
    if (item == ~uint64_t{0}) item = 0;
  }
  capture::CaptureSettings settings;
  settings.kind = window_mode ? capture::ItemKind::kWindow : capture::ItemKind::kMonitor;
  settings.item = item;

  bool restarted = false;
  for (;;) {
    if (stopped(stop)) return;
    // Each session gets a fresh flag, so the closure of the previous session cannot end the new
    // one at once.
    SessionClosedFlag closed = make_session_closed_flag();
    HandlerParams params{target_height, stop, closed, sink, fps};
    capture::HandlerFactory factory = [params, handler_deps = deps.handler](const d3d11::DevicePtr& device,
                                                                           const d3d11::DeviceContextPtr& context) {
      return std::unique_ptr<capture::FrameHandler>(make_capture_handler(params, device, context, handler_deps));
    };
    capture::StartResult started = deps.capture->start(settings, std::move(factory));
    params = {};  // the session's handler holds the only references now

    if (auto* failure = std::get_if<capture::StartFailure>(&started)) {
      // Capture ends with the error and its causes, joined by ": ", written to stderr.
      if (failure->thread_not_created) {
        // Nothing else is tried; the rest of the program goes on without video.
        std::string text = failure->error.message();
        for (const auto& cause : failure->error.causes()) text += ": " + cause;
        write_stderr_whole(text + "\n");
        return;
      }
      status_line("WGC не стартовал (" + failure->error.to_string() + ")");
      // GDI is tried only when the first WGC start fails. After a restart, a failed start ends
      // capture.
      if (restarted) return;
      run_gdi_fallback(sink, window_mode, id, target_height, fps, stop, *deps.gdi, clock, deliver);
      return;
    }

    auto& session = std::get<std::unique_ptr<capture::CaptureSession>>(started);
    status_line("захват через Windows Graphics Capture");
    for (;;) {
      if (stopped(stop) || closed->load(std::memory_order_relaxed)) break;
      // Polls every kCapturePollIntervalMs, so a stop or a closed session is noticed within one
      // poll interval.
      clock.sleep_us(kCapturePollIntervalMs * 1000);
    }
    ignore_result(session->stop());  // a handler's error ends its session; it is not reported
    session.reset();
    // Stop is read after teardown, so a stop set during stopping ends the loop instead of
    // restarting.
    const bool stop_now = stopped(stop);
    closed.reset();
    if (stop_now) return;
    status_line("сессия WGC закрылась, перезапуск");
    restarted = true;
    clock.sleep_us(kCaptureRestartPauseMs * 1000);
  }
}

void run_capture(VideoSink sink, std::string kind, uint32_t id, TargetHeight target_height, uint32_t fps,
                 StopFlag stop) {
  // Both libraries are owned here and outlive the blocking call, which only holds raw pointers to
  // them.
  auto capture_library = capture::make_x11_capture_library();
  auto gdi_library = gdi::make_x11_gdi();
  CaptureLoopDeps deps;
  deps.capture = capture_library.get();
  deps.gdi = gdi_library.get();
  run_capture_with(std::move(sink), std::move(kind), id, std::move(target_height), fps, std::move(stop),
                   std::move(deps));
}

}  // namespace qrvl::video
