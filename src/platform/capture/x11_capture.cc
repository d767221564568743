// The capture-session library on X11: one session thread per start, running a loop over small
// pieces with state of their own: the item (monitor or window: geometry, events, rechecks, pixmap),
// DAMAGE (content changes), the pointer (cursor moves), the frame source (pictures in shared memory,
// handed on without a copy), and two timing rules (grabs paced to the display refresh, a still
// picture given again; see frame_timing.h).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread.h"
#include "platform/capture/capture.h"
#include "platform/capture/frame_timing.h"
#include "platform/capture/x11_frames.h"
#include "platform/capture/x11_item.h"
#include "platform/gdi/x11_util.h"

namespace qrvl::capture {
namespace {

int64_t mono_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// With nothing changed for this long the last frame is delivered again, as desktop capturers do:
// the encoders make pictures only from frames, so a viewer who joins a still screen would see
// nothing until it changed (its key-frame request unserved). A third of a second serves such a
// request within one interval on VP8 and two on H.264 (a delta unit raises it there), and lets a
// viewer who was waiting at publication, subscribed some 0.5-0.7 s later, catch one of the H.264
// encoder's first key frames; at half a second both come too late. The server sees the track as
// live all along.
constexpr int64_t kRepeatUs = 333'333;

Error graphics_error(const std::string& what) { return Error(kGraphicsCaptureError + what); }

class Control final : public CaptureControl {
 public:
  void request_stop() override { stop = true; }
  bool stop = false;
};

// Content changes of the item's drawable, when DAMAGE is there; without it every refresh counts as
// a change.
class DamageWatch {
 public:
  DamageWatch(Display* d, const x11::Extensions& ext, Drawable drawable) : d_(d), event_(ext.damage_event + XDamageNotify) {
    if (!ext.damage) return;
    x11::ErrorTrap trap(d);
    damage_ = XDamageCreate(d, drawable, XDamageReportNonEmpty);
    if (trap.sync() != 0) damage_ = 0;
  }
  ~DamageWatch() {
    if (!damage_) return;
    x11::ErrorTrap trap(d_);  // the window may be gone already
    XDamageDestroy(d_, damage_);
  }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;
  bool reports() const { return damage_ != 0; }
  bool is_report(const XEvent& ev) const { return damage_ && ev.type == event_; }
  // Before a grab: changes after it are reported again.
  void rearm() {
    if (damage_) XDamageSubtract(d_, damage_, 0, 0);
  }

 private:
  Display* d_;
  int event_;
  Damage damage_ = 0;
};

// Everything a session thread owns; lives and dies on that thread.
class SessionThread {
 public:
  SessionThread(CaptureSettings settings, HandlerFactory factory, std::string display_name, int quit_fd)
      : settings_(settings), factory_(std::move(factory)), display_name_(std::move(display_name)), quit_fd_(quit_fd) {}

  ~SessionThread() {
    // The X pieces go before the connection they use.
    last_.reset();
    frames_.reset();
    damage_.reset();
    item_.reset();
    display_.reset();
  }

  // Creates the session; nullopt once capturing has begun.
  std::optional<Error> set_up();
  // Delivers frames until quit, close, a stop request or a handler error; returns the outcome.
  qrvl::Status run();

 private:
  enum class Next { kGoOn, kEnd };
  // A fresh picture to the handler; none when the grab brought nothing.
  Next grab_and_hand_over(const FrameSource::Pointer& pointer, qrvl::Status& outcome);
  // Calls the handler with a frame in `texture`, which becomes the last one delivered.
  Next hand_over(const d3d11::Texture2DPtr& texture, qrvl::Status& outcome);
  qrvl::Status closed();

  CaptureSettings settings_;
  HandlerFactory factory_;
  std::string display_name_;
  int quit_fd_;

  d3d11::DevicePtr device_;
  d3d11::DeviceContextPtr context_;
  std::mutex handler_mutex_;
  std::unique_ptr<FrameHandler> handler_;  // guarded by handler_mutex_

  x11::DisplayPtr display_;
  x11::Extensions ext_;
  std::unique_ptr<CaptureItem> item_;
  std::unique_ptr<DamageWatch> damage_;
  std::unique_ptr<FrameSource> frames_;
  d3d11::Texture2DPtr last_;  // what the last frame delivered
};

std::optional<Error> SessionThread::set_up() {
  auto device = d3d11::create_device();
  if (!device.ok()) return Error(kDirectXError + device.error().message());
  device_ = std::move(device.value());
  context_ = device_->GetImmediateContext();
  {
    std::lock_guard lock(handler_mutex_);
    handler_ = factory_(device_, context_);
  }
  factory_ = nullptr;

  auto display = x11::open_display(display_name_);
  if (!display.ok()) return graphics_error(display.error().message());
  display_ = std::move(display.value());
  Display* d = display_.get();
  ext_ = x11::probe_extensions(d);
  x11::report_missing_extensions(ext_);

  auto item = settings_.kind == ItemKind::kMonitor ? open_monitor(d, ext_, settings_.item, mono_us())
                                                   : open_window(d, ext_, settings_.item);
  if (!item.ok()) return std::move(item).error();
  item_ = std::move(item.value());

  // Cursor drawn, border never drawn; both settings are applied by this library itself.
  if (settings_.pixel_format != d3d11::Format::kB8G8R8A8Unorm)
    return graphics_error("only B8G8R8A8 frames are supported");
  if (!x11::is_bgrx_visual(item_->visual(), item_->depth()))
    return graphics_error("unsupported pixel format of the X visual");

  damage_ = std::make_unique<DamageWatch>(d, ext_, item_->damage_drawable());
  frames_ = std::make_unique<FrameSource>(d, ext_, device_, settings_.cursor_drawn);
  XSync(d, 0);
  return std::nullopt;
}

SessionThread::Next SessionThread::grab_and_hand_over(const FrameSource::Pointer& pointer, qrvl::Status& outcome) {
  last_.reset();  // until this grab succeeds the picture is unknown; its memory is free again
  damage_->rearm();
  d3d11::Texture2DPtr texture = frames_->grab(*item_, pointer);
  if (!texture) return Next::kGoOn;
  return hand_over(texture, outcome);
}

SessionThread::Next SessionThread::hand_over(const d3d11::Texture2DPtr& texture, qrvl::Status& outcome) {
  last_ = texture;
  const uint32_t w = texture->desc().Width, h = texture->desc().Height;
  CapturedFrame frame{device_, context_, texture, w, h, d3d11::Format::kB8G8R8A8Unorm};
  Control control;
  qrvl::Status result;
  {
    std::lock_guard lock(handler_mutex_);
    result = handler_->on_frame(frame, control);
  }
  if (!result.ok()) {
    outcome = std::move(result);
    return Next::kEnd;
  }
  return control.stop ? Next::kEnd : Next::kGoOn;
}

qrvl::Status SessionThread::closed() {
  std::lock_guard lock(handler_mutex_);
  return handler_->on_closed();
}

qrvl::Status SessionThread::run() {
  Display* d = display_.get();
  const int xfd = ConnectionNumber(d);
  const int64_t refresh_us = item_->refresh_us();
  ChangePacing pacing(refresh_us, mono_us());
  StillRepeat repeat(kRepeatUs, mono_us());
  std::optional<PointerWatch> pointer;
  if (settings_.cursor_drawn && ext_.fixes) pointer.emplace(d, refresh_us);
  qrvl::Status outcome;
  for (;;) {
    CaptureItem::Change change;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_->is_report(ev))
        pacing.changed();
      else if (!frames_->on_event(ev))
        change |= item_->on_event(ev);
    }
    change |= item_->poll(mono_us());
    if (change.closed) {
      ignore_result(closed());
      return outcome;
    }
    if (change.changed || !damage_->reports()) pacing.changed();
    if (pointer && pointer->moved(mono_us())) pacing.changed();

    const int64_t now = mono_us();
    const FrameStep step = next_frame_step(pacing, repeat, now, item_->visible(), last_ != nullptr);
    if (step.kind != FrameStep::kWait) {
      pacing.frame_out(now, step.kind == FrameStep::kGrab);
      repeat.frame_out(now);
      // The same picture again, in the same texture; one whose picture a copy took over is read
      // again from the unchanged item instead.
      const Next next = step.kind == FrameStep::kRepeat && !last_->handed_over()
                            ? hand_over(last_, outcome)
                            : grab_and_hand_over(pointer ? pointer->position() : FrameSource::Pointer{}, outcome);
      if (next == Next::kEnd) return outcome;
      continue;
    }

    int timeout_ms = -1;
    const auto wake_at = [&timeout_ms, now](int64_t at_us) {
      const int ms = static_cast<int>((std::max<int64_t>(0, at_us - now) + 999) / 1000);
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    if (step.wake_us) wake_at(*step.wake_us);
    if (pointer) wake_at(pointer->next_look_us());
    if (auto at = item_->next_poll_us()) wake_at(*at);
    XFlush(d);
    if (XEventsQueued(d, QueuedAlready)) continue;  // read while waiting for a reply; poll would not see them
    pollfd fds[2] = {{quit_fd_, POLLIN, 0}, {xfd, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return graphics_error("poll failed");
    if (fds[0].revents) return outcome;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The server went away with everything on it: the item is gone.
      ignore_result(closed());
      return outcome;
    }
  }
}

class X11Session final : public CaptureSession {
 public:
  X11Session(std::thread thread, int quit_fd, std::shared_ptr<qrvl::Status> outcome)
      : thread_(std::move(thread)), quit_fd_(quit_fd), outcome_(std::move(outcome)) {}
  ~X11Session() override {
    if (thread_.joinable()) ignore_result(stop());
    ::close(quit_fd_);
  }
  qrvl::Status stop() override {
    if (!thread_.joinable()) return Error(kJoinFailed);
    const uint64_t one = 1;
    ssize_t n = ::write(quit_fd_, &one, sizeof one);  // the quit message
    (void)n;
    thread_.join();
    return *outcome_;
  }

 private:
  std::thread thread_;
  int quit_fd_;
  std::shared_ptr<qrvl::Status> outcome_;
};

class X11CaptureLibrary final : public CaptureLibrary {
 public:
  explicit X11CaptureLibrary(std::string display_name) : display_name_(std::move(display_name)) {}

  StartResult start(const CaptureSettings& settings, HandlerFactory factory) override {
    const int quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quit_fd < 0) return StartFailure{graphics_error("cannot create the session's quit event"), false};
    auto started = std::make_shared<std::promise<std::optional<Error>>>();
    auto future = started->get_future();
    auto outcome = std::make_shared<qrvl::Status>();
    auto body = [settings, factory = std::move(factory), name = display_name_, quit_fd, started, outcome]() mutable {
      bool reported = false;
      try {
        SessionThread session(settings, std::move(factory), name, quit_fd);
        auto error = session.set_up();
        reported = true;
        const bool ok = !error.has_value();
        started->set_value(std::move(error));
        if (ok) *outcome = session.run();
      } catch (...) {
        if (!reported) started->set_value(Error(kJoinFailed));
        else *outcome = Error(kJoinFailed);
      }
    };
    auto thread = spawn_joinable("capture-session", std::move(body));
    if (!thread.ok()) {
      ::close(quit_fd);
      return StartFailure{Error("failed to spawn thread", {thread.error().message()}), true};
    }
    std::optional<Error> error = future.get();
    if (error) {
      thread.value().join();
      ::close(quit_fd);
      return StartFailure{std::move(*error), false};
    }
    return std::unique_ptr<CaptureSession>(new X11Session(std::move(thread.value()), quit_fd, outcome));
  }

 private:
  std::string display_name_;
};

}  // namespace

std::unique_ptr<CaptureLibrary> make_x11_capture_library(std::string display_name) {
  return std::make_unique<X11CaptureLibrary>(std::move(display_name));
}

}  // namespace qrvl::capture
