// The capture-session library on X11: the monitor's area of the root window or the window's own
// pixmap (Composite), read through shared memory when content changes (DAMAGE), with the
// cursor drawn from XFIXES. A still picture is given again now and then (see kRepeatUs).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread.h"
#include "platform/capture/capture.h"
#include "platform/capture/opaque_copy.h"
#include "platform/gdi/x11_util.h"

namespace qrvl::capture {
namespace {

int64_t mono_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kMonitorCheckUs = 500'000;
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

// Everything a session thread owns; lives and dies on that thread.
class SessionThread {
 public:
  SessionThread(CaptureSettings settings, HandlerFactory factory, std::string display_name, int quit_fd)
      : settings_(settings), factory_(std::move(factory)), display_name_(std::move(display_name)), quit_fd_(quit_fd) {}

  ~SessionThread() { release_x(); }

  // Creates the session; nullopt once capturing has begun.
  std::optional<Error> set_up();
  // Delivers frames until quit, close, a stop request or a handler error; returns the outcome.
  qrvl::Status run();

 private:
  enum class Next { kGoOn, kEnd };
  qrvl::Status bind_window_pixmap();
  void handle_event(XEvent& ev, bool& closed);
  // Follows the monitor's geometry; false once it is gone.
  bool recheck_monitor();
  Next deliver_frame(qrvl::Status& outcome);
  // Calls the handler with a frame in `texture`, which becomes the last one delivered.
  Next hand_over(const d3d11::Texture2DPtr& texture, qrvl::Status& outcome);
  void draw_cursor(d3d11::Texture2D& texture, int origin_x, int origin_y);
  d3d11::Texture2DPtr take_texture(uint32_t w, uint32_t h);
  void release_x();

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
  ::Window root_ = 0;
  ::Window window_ = 0;        // window mode
  gdi::Monitor monitor_;       // monitor mode
  bool redirected_ = false;
  Pixmap pixmap_ = 0;
  Damage damage_ = 0;
  bool mapped_ = true;
  bool rebind_ = false;        // the window's pixmap must be named again
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int border_ = 0;
  uint32_t width_ = 0, height_ = 0;
  int64_t refresh_us_ = 1'000'000 / 60;
  std::unique_ptr<x11::Image> image_;
  std::vector<d3d11::Texture2DPtr> pool_;
  d3d11::Texture2DPtr last_;   // what the last frame delivered, never written again while held
  int cursor_x_ = -1, cursor_y_ = -1;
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
  root_ = DefaultRootWindow(d);

  if (settings_.kind == ItemKind::kMonitor) {
    bool found = false;
    for (const auto& m : x11::list_monitors(d, ext_))
      if (settings_.item != 0 && m.handle == settings_.item) {
        monitor_ = m;
        found = true;
        break;
      }
    if (!found) return Error(kItemConversionFailed);
    visual_ = DefaultVisual(d, DefaultScreen(d));
    depth_ = DefaultDepth(d, DefaultScreen(d));
    width_ = monitor_.width;
    height_ = monitor_.height;
    refresh_us_ = x11::refresh_interval_us(d, ext_, monitor_);
    if (ext_.randr)
      XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    if (settings_.item == 0 || settings_.item > 0xffffffffu) return Error(kItemConversionFailed);
    window_ = static_cast<::Window>(settings_.item);
    x11::ErrorTrap trap(d);
    XSelectInput(d, window_, StructureNotifyMask);
    XWindowAttributes attr;
    if (!XGetWindowAttributes(d, window_, &attr) || trap.sync() != 0 || attr.c_class != InputOutput) {
      window_ = 0;
      return Error(kItemConversionFailed);
    }
    visual_ = attr.visual;
    depth_ = attr.depth;
    border_ = attr.border_width;
    width_ = static_cast<uint32_t>(attr.width);
    height_ = static_cast<uint32_t>(attr.height);
    mapped_ = attr.map_state == IsViewable;
    gdi::Monitor whole;
    whole.width = static_cast<uint32_t>(DisplayWidth(d, DefaultScreen(d)));
    whole.height = static_cast<uint32_t>(DisplayHeight(d, DefaultScreen(d)));
    refresh_us_ = x11::refresh_interval_us(d, ext_, whole);
    if (ext_.composite) {
      XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
      redirected_ = trap.sync() == 0;
    }
    rebind_ = true;
  }

  // Cursor drawn, border never drawn; both settings are applied by this library itself.
  if (settings_.pixel_format != d3d11::Format::kB8G8R8A8Unorm)
    return graphics_error("only B8G8R8A8 frames are supported");
  if (!x11::is_bgrx_visual(visual_, depth_)) return graphics_error("unsupported pixel format of the X visual");

  if (ext_.damage) {
    x11::ErrorTrap trap(d);
    damage_ = XDamageCreate(d, window_ ? window_ : root_, XDamageReportNonEmpty);
    if (trap.sync() != 0) damage_ = 0;
  }
  XSync(d, 0);
  return std::nullopt;
}

void SessionThread::release_x() {
  if (!display_) return;
  Display* d = display_.get();
  {
    x11::ErrorTrap trap(d);  // the window may be gone already
    image_.reset();
    if (damage_) XDamageDestroy(d, damage_);
    if (pixmap_) XFreePixmap(d, pixmap_);
    if (redirected_) XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
    if (window_) XSelectInput(d, window_, NoEventMask);
  }
  damage_ = 0;
  pixmap_ = 0;
  redirected_ = false;
  display_.reset();
}

qrvl::Status SessionThread::bind_window_pixmap() {
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  if (pixmap_) XFreePixmap(d, pixmap_);
  pixmap_ = 0;
  XWindowAttributes attr;
  if (!XGetWindowAttributes(d, window_, &attr) || trap.sync() != 0) return Error("window is gone");
  width_ = static_cast<uint32_t>(attr.width);
  height_ = static_cast<uint32_t>(attr.height);
  border_ = attr.border_width;
  mapped_ = attr.map_state == IsViewable;
  if (redirected_ && mapped_) {
    pixmap_ = XCompositeNameWindowPixmap(d, window_);
    if (trap.sync() != 0) pixmap_ = 0;
  }
  rebind_ = false;
  return {};
}

void SessionThread::handle_event(XEvent& ev, bool& closed) {
  if (window_) {
    switch (ev.type) {
      case DestroyNotify:
        if (ev.xdestroywindow.window == window_) closed = true;
        return;
      case UnmapNotify:
        if (ev.xunmap.window == window_) mapped_ = false;
        return;
      case MapNotify:
        if (ev.xmap.window == window_) rebind_ = true;
        return;
      case ConfigureNotify:
        if (ev.xconfigure.window == window_ &&
            (static_cast<uint32_t>(ev.xconfigure.width) != width_ ||
             static_cast<uint32_t>(ev.xconfigure.height) != height_ || ev.xconfigure.border_width != border_))
          rebind_ = true;
        return;
      default:
        break;
    }
  }
  if (ext_.randr && ev.type >= ext_.randr_event && ev.type <= ext_.randr_event + RRNotify) {
    XRRUpdateConfiguration(&ev);
    if (settings_.kind == ItemKind::kMonitor && !recheck_monitor()) closed = true;
  }
}

bool SessionThread::recheck_monitor() {
  for (const auto& m : x11::list_monitors(display_.get(), ext_))
    if (m.handle == monitor_.handle) {
      monitor_ = m;
      width_ = monitor_.width;
      height_ = monitor_.height;
      return true;
    }
  return false;
}

d3d11::Texture2DPtr SessionThread::take_texture(uint32_t w, uint32_t h) {
  // A texture nobody else holds any more is written again instead of allocating a new one.
  for (auto& t : pool_)
    if (t.use_count() == 1 && t->desc().Width == w && t->desc().Height == h) return t;
  std::erase_if(pool_, [](const d3d11::Texture2DPtr& t) { return t.use_count() == 1; });
  d3d11::Texture2DDesc desc;
  desc.Width = w;
  desc.Height = h;
  desc.Format = d3d11::Format::kB8G8R8A8Unorm;
  desc.BindFlags = d3d11::kBindShaderResource | d3d11::kBindRenderTarget;
  auto t = device_->CreateTexture2D(desc);
  if (!t.ok()) return nullptr;
  if (pool_.size() < 4) pool_.push_back(t.value());
  return t.value();
}

void SessionThread::draw_cursor(d3d11::Texture2D& texture, int origin_x, int origin_y) {
  Display* d = display_.get();
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return;
  const int left = cursor->x - cursor->xhot - origin_x;
  const int top = cursor->y - cursor->yhot - origin_y;
  const int w = static_cast<int>(texture.desc().Width), h = static_cast<int>(texture.desc().Height);
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= h) continue;
    uint8_t* row = texture.writable() + static_cast<size_t>(y) * texture.row_pitch();
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= w) continue;
      // Premultiplied ARGB in the low 32 bits of an unsigned long.
      const uint32_t p = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx] & 0xffffffffu);
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = row + 4 * x;
      const uint32_t inv = 255 - a;
      px[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xff) + (px[0] * inv + 127) / 255));
      px[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (px[1] * inv + 127) / 255));
      px[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (px[2] * inv + 127) / 255));
    }
  }
  XFree(cursor);
}

SessionThread::Next SessionThread::deliver_frame(qrvl::Status& outcome) {
  Display* d = display_.get();
  last_.reset();  // until this grab succeeds the picture is unknown
  if (!image_ || image_->width() != width_ || image_->height() != height_) {
    image_.reset();
    auto img = x11::Image::create(d, ext_, visual_, depth_, width_, height_);
    if (!img.ok()) return Next::kGoOn;  // the size is unusable for now; try on the next change
    image_ = std::move(img.value());
  }
  if (damage_) XDamageSubtract(d, damage_, 0, 0);  // later changes notify again
  bool ok;
  int origin_x = monitor_.x, origin_y = monitor_.y;
  if (window_) {
    ok = pixmap_ ? image_->read(pixmap_, border_, border_) : image_->read(window_, 0, 0);
    ::Window child = 0;
    x11::ErrorTrap trap(d);
    int wx = 0, wy = 0;
    XTranslateCoordinates(d, window_, root_, 0, 0, &wx, &wy, &child);
    if (trap.sync() != 0) ok = false;
    origin_x = wx;
    origin_y = wy;
  } else {
    ok = image_->read(root_, monitor_.x, monitor_.y);
  }
  if (!ok) return Next::kGoOn;

  auto texture = take_texture(width_, height_);
  if (!texture) return Next::kGoOn;
  {
    std::lock_guard device_lock(device_->multithread_lock());
    copy_opaque(image_->data(), image_->stride(), texture->writable(true), texture->row_pitch(), width_, height_);
    if (settings_.cursor_drawn && ext_.fixes) draw_cursor(*texture, origin_x, origin_y);
  }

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

qrvl::Status SessionThread::run() {
  Display* d = display_.get();
  const int xfd = ConnectionNumber(d);
  bool pending = true;  // the first frame comes at once
  int64_t last_frame = mono_us() - refresh_us_;
  int64_t last_monitor_check = mono_us();
  qrvl::Status outcome;
  for (;;) {
    bool closed = false;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_ && ev.type == ext_.damage_event + XDamageNotify) {
        pending = true;
        continue;
      }
      const uint32_t old_w = width_, old_h = height_;
      handle_event(ev, closed);
      if (width_ != old_w || height_ != old_h) pending = true;
    }
    // Monitors added or removed with xrandr --setmonitor / --delmonitor send no event: look.
    if (settings_.kind == ItemKind::kMonitor && mono_us() - last_monitor_check >= kMonitorCheckUs) {
      last_monitor_check = mono_us();
      const uint32_t old_w = width_, old_h = height_;
      if (!recheck_monitor()) closed = true;
      if (width_ != old_w || height_ != old_h) pending = true;
    }
    if (closed) {
      std::lock_guard lock(handler_mutex_);
      ignore_result(handler_->on_closed());
      return outcome;
    }
    if (window_ && rebind_) {
      if (!bind_window_pixmap().ok()) {
        std::lock_guard lock(handler_mutex_);
        ignore_result(handler_->on_closed());
        return outcome;
      }
      pending = true;
    }
    if (!damage_) pending = true;  // without change reports, every refresh is a change
    if (settings_.cursor_drawn && ext_.fixes) {
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      ::Window r = 0, c = 0;
      if (XQueryPointer(d, root_, &r, &c, &rx, &ry, &wx, &wy, &mask) && (rx != cursor_x_ || ry != cursor_y_)) {
        cursor_x_ = rx;
        cursor_y_ = ry;
        pending = true;
      }
    }

    const int64_t now = mono_us();
    int timeout_ms = -1;
    const auto wake_within = [&timeout_ms](int64_t us) {
      const int ms = static_cast<int>((std::max<int64_t>(0, us) + 999) / 1000);
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    if (pending && mapped_) {
      if (now - last_frame >= refresh_us_) {
        last_frame = now;
        pending = false;
        if (deliver_frame(outcome) == Next::kEnd) return outcome;
        continue;
      }
      wake_within(last_frame + refresh_us_ - now);
    } else {
      if (mapped_ && last_) {
        if (now - last_frame >= kRepeatUs) {
          last_frame = now;
          if (hand_over(last_, outcome) == Next::kEnd) return outcome;  // the same picture again
          continue;
        }
        wake_within(last_frame + kRepeatUs - now);
      }
      if (settings_.cursor_drawn && ext_.fixes) wake_within(refresh_us_);  // the pointer is polled
    }
    if (settings_.kind == ItemKind::kMonitor) wake_within(last_monitor_check + kMonitorCheckUs - now);
    XFlush(d);
    if (XPending(d)) continue;
    pollfd fds[2] = {{quit_fd_, POLLIN, 0}, {xfd, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return graphics_error("poll failed");
    if (fds[0].revents) return outcome;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The server went away with everything on it: the item is gone.
      std::lock_guard lock(handler_mutex_);
      ignore_result(handler_->on_closed());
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
