// The GDI capture library on X11.

#include <cstring>

#include "base/utf8.h"
#include "platform/gdi/gdi.h"
#include "platform/gdi/x11_util.h"

namespace qrvl::gdi {
namespace {

// Formats a window id in hex the way xwininfo prints it, for example 58720263 as "0x3800007", so
// error texts show the ids users see.
std::string hex_id(uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Packs a B, G, R, X image into R, G, B, A with A = 255.
RgbaImage to_rgba(const x11::Image& img) {
  // Rows are copied one at a time because the source stride can be wider than width × 4, while the
  // output rows are packed. A source pixel with bytes B=10, G=20, R=30 becomes R=30, G=20, B=10,
  // A=255, and the undefined fourth byte is ignored.
  RgbaImage out;
  out.width = img.width();
  out.height = img.height();
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y) {
    const uint8_t* src = img.data() + static_cast<size_t>(y) * img.stride();
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.width * 4;
    for (uint32_t x = 0; x < out.width; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = 255;
    }
  }
  return out;
}

class X11Gdi final : public GdiLibrary {
 public:
  // The display is not opened here. connect() opens it on the first call of any method, so
  // construction cannot fail.
  explicit X11Gdi(std::string name) : name_(std::move(name)) {}

  Result<std::vector<Monitor>> list_monitors() override {
    if (auto s = connect(); !s.ok()) return std::move(s).error();
    return x11::list_monitors(display_.get(), ext_);
  }

  Result<bool> is_primary(const Monitor& monitor) override {
    // Lists the monitors again on every call, so the answer follows the server's current primary,
    // matched by handle. A monitor that was removed after it was listed gives an error rather than
    // false.
    auto list = list_monitors();
    if (!list.ok()) return std::move(list).error();
    for (const auto& m : *list)
      if (m.handle == monitor.handle) return m.primary;
    return Error("monitor " + std::to_string(monitor.handle) + " is gone");
  }

  Result<std::vector<Window>> list_windows() override {
    if (auto s = connect(); !s.ok()) return std::move(s).error();
    Display* d = display_.get();
    ::Window root = DefaultRootWindow(d);
    // Ids come from the window manager's _NET_CLIENT_LIST when it exists and has the right shape,
    // otherwise from the root window's direct children. Both sources go through the same attribute
    // checks below.
    std::vector<::Window> candidates;
    // With a window manager, its client list names the application windows (wmctrl -l's ids).
    Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", 1);
    if (client_list) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      x11::ErrorTrap trap(d);
      // Reads up to 1<<16 32-bit items without deleting the property. Xlib returns format-32 data
      // as an array of C longs, which is why the cast below is to unsigned long. A property of any
      // other type or format is ignored.
      if (XGetWindowProperty(d, root, client_list, 0, 1 << 16, 0, XA_WINDOW, &type, &format, &count, &after,
                             &data) == 0 &&
          type == XA_WINDOW && format == 32) {
        auto* ids = reinterpret_cast<unsigned long*>(data);
        candidates.assign(ids, ids + count);
      }
      if (data) XFree(data);
    }
    // The child fallback also runs when the client list was present but empty.
    if (candidates.empty()) {
      ::Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      x11::ErrorTrap trap(d);
      // trap.sync() catches an X error that the call's own return value did not report.
      if (!XQueryTree(d, root, &root_ret, &parent, &children, &n) || trap.sync() != 0)
        return Error("XQueryTree failed on the root window");
      candidates.assign(children, children + n);
      if (children) XFree(children);
    }
    std::vector<Window> out;
    for (::Window w : candidates) {
      // Each window gets its own trap, so an error from one vanished window is not counted against
      // the next.
      x11::ErrorTrap trap(d);
      XWindowAttributes attr;
      if (!XGetWindowAttributes(d, w, &attr) || trap.sync() != 0) continue;  // gone meanwhile
      // Besides the header's rules, input-only windows are dropped and so is any window narrower
      // or shorter than 2 pixels, such as a 1×1 window.
      if (attr.c_class != InputOutput || attr.map_state != IsViewable || attr.override_redirect ||
          attr.width < 2 || attr.height < 2)
        continue;
      Window win;
      win.handle = w;
      char* title = nullptr;
      // A window without a name keeps an empty title.
      if (XFetchName(d, w, &title) && title) {
        win.title = title;
        XFree(title);
      }
      out.push_back(std::move(win));
    }
    return out;
  }

  Result<RgbaImage> capture_monitor(const Monitor& monitor) override {
    if (auto s = connect(); !s.ok()) return std::move(s).error();
    Display* d = display_.get();
    // Monitors are read out of the root window, so the image uses the root screen's default visual
    // and depth. Monitors of the same size share one reused image.
    if (auto s = ensure_image(DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), monitor.width,
                              monitor.height);
        !s.ok())
      return std::move(s).error();
    if (!image_->read(DefaultRootWindow(d), monitor.x, monitor.y))
      return Error("cannot read monitor " + escape_text(monitor.name) + " (" + std::to_string(monitor.width) + "x" +
                   std::to_string(monitor.height) + "+" + std::to_string(monitor.x) + "+" +
                   std::to_string(monitor.y) + ")");
    return to_rgba(*image_);
  }

  // What the screen shows in the window's area, covering windows included (as BitBlt from a
  // window's device context does).
  Result<RgbaImage> capture_window(const Window& window) override {
    if (auto s = connect(); !s.ok()) return std::move(s).error();
    Display* d = display_.get();
    XWindowAttributes attr;
    {
      x11::ErrorTrap trap(d);
      if (!XGetWindowAttributes(d, window.handle, &attr) || trap.sync() != 0)
        return Error("window " + hex_id(window.handle) + " does not exist");
    }
    // A window that is not viewable cannot be read, so it is rejected before any image is
    // allocated.
    if (attr.map_state != IsViewable) return Error("window " + hex_id(window.handle) + " is not visible");
    // Uses the window's own visual and depth. A window whose visual is not 32-bit BGRX fails in
    // Image::create.
    if (auto s = ensure_image(attr.visual, attr.depth, attr.width, attr.height); !s.ok())
      return std::move(s).error();
    // Coordinates are relative to the window. If the window's area reaches past the screen, the
    // read fails with an X error.
    if (!image_->read(window.handle, 0, 0))
      return Error("cannot read window " + hex_id(window.handle) + " (partly off-screen?)");
    return to_rgba(*image_);
  }

  uint64_t monitor_from_point(int32_t x, int32_t y) override {
    // With no connection there is no monitor, so this returns 0, the same as for a point outside
    // every monitor.
    if (!connect().ok()) return 0;
    // The test is half-open and uses 64 bits. With m.x = 1920 and width 1920, x = 3839 is inside
    // (3839 − 1920 = 1919 < 1920) and x = 3840 is not.
    for (const auto& m : x11::list_monitors(display_.get(), ext_))
      if (x >= m.x && y >= m.y && x - m.x < static_cast<int64_t>(m.width) && y - m.y < static_cast<int64_t>(m.height))
        return m.handle;
    return 0;
  }

 private:
  // Returns at once when display_ is already set. If opening fails, display_ stays empty, so the
  // next call tries again. Extensions are probed once for each connection opened.
  qrvl::Status connect() {
    if (display_) return {};
    auto d = x11::open_display(name_);
    if (!d.ok()) return std::move(d).error();
    display_ = std::move(d.value());
    ext_ = x11::probe_extensions(display_.get());
    x11::report_missing_extensions(ext_);
    return {};
  }

  qrvl::Status ensure_image(Visual* visual, int depth, int width, int height) {
    // A zero or negative size, from a monitor or from window attributes, fails before any X call
    // is made.
    if (width <= 0 || height <= 0) return Error("empty area");
    // An image is reused only for the same size, visual and depth, because its format is fixed
    // when it is created.
    if (image_ && image_->width() == static_cast<uint32_t>(width) && image_->height() == static_cast<uint32_t>(height) &&
        visual == visual_ && depth == depth_)
      return {};
    // The old image and its shared segment are released first. If creation then fails, image_
    // stays empty, so an image of the wrong size is never reused.
    image_.reset();
    auto img = x11::Image::create(display_.get(), ext_, visual, depth, width, height);
    if (!img.ok()) return std::move(img).error();
    image_ = std::move(img.value());
    visual_ = visual;
    depth_ = depth;
    return {};
  }

  std::string name_;
  x11::DisplayPtr display_;
  x11::Extensions ext_;
  std::unique_ptr<x11::Image> image_;  // reused while the size stays; before display_ in teardown
  // The visual and depth the current image was created for; ensure_image compares them.
  Visual* visual_ = nullptr;
  int depth_ = 0;
};

}  // namespace

std::unique_ptr<GdiLibrary> make_x11_gdi(std::string display_name) {
  return std::make_unique<X11Gdi>(std::move(display_name));
}

}  // namespace qrvl::gdi
