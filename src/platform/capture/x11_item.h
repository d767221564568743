#pragma once
// What an X11 capture session captures: a RandR monitor's area of the root window, or a window
// (its own pixmap through Composite, so covering windows do not show). Each follows its own
// geometry and tells the session when the item changed or went away. Include only from
// src/platform.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/gdi/x11_util.h"

namespace qrvl::capture {

class CaptureItem {
 public:
  virtual ~CaptureItem() = default;

  struct Change {
    bool closed = false;   // the item went away; no frame follows
    bool changed = false;  // its size or pixmap changed: a new picture is due
    Change& operator|=(const Change& o) {
      closed |= o.closed;
      changed |= o.changed;
      return *this;
    }
  };
  // An event of the session's connection (other than DAMAGE's).
  virtual Change on_event(XEvent& event) = 0;
  // The work of each pass of the session loop that no event announces.
  virtual Change poll(int64_t now_us) = 0;
  // When poll() next has work of its own to do, if ever.
  virtual std::optional<int64_t> next_poll_us() const = 0;

  // Frames come only while the item can be seen.
  virtual bool visible() const = 0;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual Visual* visual() const = 0;
  virtual int depth() const = 0;
  // The drawable whose changes DAMAGE reports.
  virtual Drawable damage_drawable() const = 0;
  // The refresh interval of the display showing the item, in µs.
  virtual int64_t refresh_us() const = 0;

  struct Origin {
    int x = 0, y = 0;  // the picture's top-left on the root window
  };
  // Reads the item's pixels into `image` (of the item's size); nothing on an X error.
  virtual std::optional<Origin> read(x11::Image& image) = 0;
};

// The monitor with `handle` (see gdi::Monitor), or kItemConversionFailed when there is none. The
// session's connection follows RandR changes from then on; `now_us` starts the periodic rechecks.
Result<std::unique_ptr<CaptureItem>> open_monitor(Display* display, const x11::Extensions& ext, uint64_t handle,
                                                  int64_t now_us);
// The window with id `handle`, redirected off-screen when Composite is there.
Result<std::unique_ptr<CaptureItem>> open_window(Display* display, const x11::Extensions& ext, uint64_t handle);

}  // namespace qrvl::capture
