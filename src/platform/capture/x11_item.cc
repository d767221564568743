/*
 * Implements the two kinds of capture item. A monitor item reads its rectangle of the root window
 * and keeps its geometry current by listing the monitors again on each RandR event and every half
 * second. A window item reads the window's Composite pixmap when it is redirected and mapped,
 * otherwise the window itself, and names the pixmap again after a map or a size change. Both
 * report through Change whether the item closed or needs a new picture; the session loop gathers
 * these from on_event and poll.
 */
#include "platform/capture/x11_item.h"

#include "platform/capture/capture.h"

namespace qrvl::capture {
namespace {

// Monitors added or removed with xrandr --setmonitor / --delmonitor send no event: look this often.
constexpr int64_t kMonitorCheckUs = 500'000;

bool is_randr_event(const x11::Extensions& ext, const XEvent& ev) {
  // Accepts the codes from the RandR event base through base + RRNotify: the screen-change event
  // and the notify event that carries crtc and output changes.
  return ext.randr && ev.type >= ext.randr_event && ev.type <= ext.randr_event + RRNotify;
}

class MonitorItem final : public CaptureItem {
 public:
  MonitorItem(Display* d, const x11::Extensions& ext, const gdi::Monitor& m, int64_t now_us)
      : d_(d),
        ext_(ext),
        root_(DefaultRootWindow(d)),
        monitor_(m),
        refresh_us_(x11::refresh_interval_us(d, ext, m)),
        last_check_us_(now_us) {
    // Without RandR, only the timed poll keeps the geometry current.
    if (ext_.randr)
      XRRSelectInput(d_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }

  Change on_event(XEvent& ev) override {
    if (!is_randr_event(ext_, ev)) return {};
    // Lets Xlib's own view of the screen configuration follow the change before the monitors are
    // listed again.
    XRRUpdateConfiguration(&ev);
    return recheck();
  }

  Change poll(int64_t now_us) override {
    // Example: after a check at 1,000,000 µs, a poll at 1,400,000 does nothing and one at
    // 1,500,000 checks again.
    if (now_us - last_check_us_ < kMonitorCheckUs) return {};
    last_check_us_ = now_us;
    return recheck();
  }

  std::optional<int64_t> next_poll_us() const override { return last_check_us_ + kMonitorCheckUs; }

  bool visible() const override { return true; }
  uint32_t width() const override { return monitor_.width; }
  uint32_t height() const override { return monitor_.height; }
  Visual* visual() const override { return DefaultVisual(d_, DefaultScreen(d_)); }
  int depth() const override { return DefaultDepth(d_, DefaultScreen(d_)); }
  // DAMAGE watches the whole root, so a change outside this monitor also counts as a change.
  Drawable damage_drawable() const override { return root_; }
  int64_t refresh_us() const override { return refresh_us_; }

  std::optional<Origin> read(x11::Image& image) override {
    if (!image.read(root_, monitor_.x, monitor_.y)) return std::nullopt;
    return Origin{monitor_.x, monitor_.y};
  }

 private:
  // Follows the monitor's geometry; closed once it is gone.
  Change recheck() {
    for (const auto& m : x11::list_monitors(d_, ext_))
      if (m.handle == monitor_.handle) {
        // A move alone updates monitor_ without reporting a change; only a new size does.
        const bool resized = m.width != monitor_.width || m.height != monitor_.height;
        monitor_ = m;
        return {false, resized};
      }
    // A handle that is no longer listed closes the item.
    return {true, false};
  }

  Display* d_;
  x11::Extensions ext_;
  ::Window root_;
  gdi::Monitor monitor_;
  int64_t refresh_us_;
  int64_t last_check_us_;
};

class WindowItem final : public CaptureItem {
 public:
  WindowItem(Display* d, const x11::Extensions& ext, ::Window w) : d_(d), ext_(ext), root_(DefaultRootWindow(d)), window_(w) {}

  ~WindowItem() override {
    x11::ErrorTrap trap(d_);  // the window may be gone already
    if (pixmap_) XFreePixmap(d_, pixmap_);
    if (redirected_) XCompositeUnredirectWindow(d_, window_, CompositeRedirectAutomatic);
    XSelectInput(d_, window_, NoEventMask);
  }

  // False when the id names no window that can be captured.
  bool open() {
    x11::ErrorTrap trap(d_);
    // Events are selected before the attributes are read, so a change between the two still
    // arrives as an event.
    XSelectInput(d_, window_, StructureNotifyMask);
    XWindowAttributes attr;
    // The sync catches BadWindow from an id that names no window; InputOnly windows have no pixels
    // to read.
    if (!XGetWindowAttributes(d_, window_, &attr) || trap.sync() != 0 || attr.c_class != InputOutput) return false;
    visual_ = attr.visual;
    depth_ = attr.depth;
    take_geometry(attr);
    // A window has no monitor of its own, so the refresh interval is taken for one with the whole
    // screen's size and no other field set.
    gdi::Monitor whole;
    whole.width = static_cast<uint32_t>(DisplayWidth(d_, DefaultScreen(d_)));
    whole.height = static_cast<uint32_t>(DisplayHeight(d_, DefaultScreen(d_)));
    refresh_us_ = x11::refresh_interval_us(d_, ext_, whole);
    if (ext_.composite) {
      XCompositeRedirectWindow(d_, window_, CompositeRedirectAutomatic);
      // If the redirect fails, redirected_ stays false and the window itself is read.
      redirected_ = trap.sync() == 0;
    }
    // The first poll then names the pixmap and reports a change, which brings the first picture.
    rebind_ = true;
    return true;
  }

  Change on_event(XEvent& ev) override {
    switch (ev.type) {
      case DestroyNotify:
        // Only this window's destruction closes the item.
        return {ev.xdestroywindow.window == window_, false};
      case UnmapNotify:
        // mapped_ becomes true again only through bind_pixmap, on the poll that follows MapNotify.
        if (ev.xunmap.window == window_) mapped_ = false;
        return {};
      case MapNotify:
        if (ev.xmap.window == window_) rebind_ = true;
        return {};
      case ConfigureNotify:
        // A move alone does not rebind; a new size or border width does.
        if (ev.xconfigure.window == window_ &&
            (static_cast<uint32_t>(ev.xconfigure.width) != width_ ||
             static_cast<uint32_t>(ev.xconfigure.height) != height_ || ev.xconfigure.border_width != border_))
          rebind_ = true;
        return {};
      default:
        return {};
    }
  }

  // A window mapped again or resized has a new pixmap to name.
  Change poll(int64_t) override {
    if (!rebind_) return {};
    rebind_ = false;
    // bind_pixmap fails only when the window is gone, so that closes the item.
    if (!bind_pixmap()) return {true, false};
    return {false, true};
  }

  std::optional<int64_t> next_poll_us() const override { return std::nullopt; }

  bool visible() const override { return mapped_; }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  Visual* visual() const override { return visual_; }
  int depth() const override { return depth_; }
  Drawable damage_drawable() const override { return window_; }
  int64_t refresh_us() const override { return refresh_us_; }

  std::optional<Origin> read(x11::Image& image) override {
    // The pixmap includes the border, so the content starts at (border, border); the window itself
    // is read from (0, 0).
    bool ok = pixmap_ ? image.read(pixmap_, border_, border_) : image.read(window_, 0, 0);
    ::Window child = 0;
    x11::ErrorTrap trap(d_);
    Origin origin;
    // The origin is translated on every read, so a moved window places the cursor correctly
    // without tracking move events.
    XTranslateCoordinates(d_, window_, root_, 0, 0, &origin.x, &origin.y, &child);
    if (trap.sync() != 0) ok = false;
    if (!ok) return std::nullopt;
    return origin;
  }

 private:
  void take_geometry(const XWindowAttributes& attr) {
    width_ = static_cast<uint32_t>(attr.width);
    height_ = static_cast<uint32_t>(attr.height);
    border_ = attr.border_width;
    mapped_ = attr.map_state == IsViewable;
  }

  // False once the window is gone.
  bool bind_pixmap() {
    x11::ErrorTrap trap(d_);
    // The old pixmap is freed first; if the window is unmapped or not redirected, pixmap_ stays 0
    // and read falls back to the window.
    if (pixmap_) XFreePixmap(d_, pixmap_);
    pixmap_ = 0;
    XWindowAttributes attr;
    if (!XGetWindowAttributes(d_, window_, &attr) || trap.sync() != 0) return false;
    take_geometry(attr);
    if (redirected_ && mapped_) {
      pixmap_ = XCompositeNameWindowPixmap(d_, window_);
      if (trap.sync() != 0) pixmap_ = 0;
    }
    return true;
  }

  Display* d_;
  x11::Extensions ext_;
  ::Window root_;
  ::Window window_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int border_ = 0;
  uint32_t width_ = 0, height_ = 0;
  bool mapped_ = true;
  bool redirected_ = false;
  bool rebind_ = false;  // the window's pixmap must be named again
  Pixmap pixmap_ = 0;
  // 60 Hz (16,666 µs) until open computes the real interval.
  int64_t refresh_us_ = 1'000'000 / 60;
};

}  // namespace

Result<std::unique_ptr<CaptureItem>> open_monitor(Display* display, const x11::Extensions& ext, uint64_t handle,
                                                  int64_t now_us) {
  if (handle == 0) return Error(kItemConversionFailed);
  for (const auto& m : x11::list_monitors(display, ext))
    if (m.handle == handle) return std::unique_ptr<CaptureItem>(new MonitorItem(display, ext, m, now_us));
  return Error(kItemConversionFailed);
}

Result<std::unique_ptr<CaptureItem>> open_window(Display* display, const x11::Extensions& ext, uint64_t handle) {
  // X window ids are 32 bits, so anything above that is rejected.
  if (handle == 0 || handle > 0xffffffffu) return Error(kItemConversionFailed);
  auto item = std::make_unique<WindowItem>(display, ext, static_cast<::Window>(handle));
  if (!item->open()) return Error(kItemConversionFailed);
  return std::unique_ptr<CaptureItem>(std::move(item));
}

}  // namespace qrvl::capture
