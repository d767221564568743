#pragma once
// X11 pieces shared by the GDI and capture backends: RAII owners, an error trap, extension
// probing, monitor listing with their handles, and shared-memory images. Include only from
// src/platform.

// Ours first: Xlib defines macros (Status, Bool) that would break them.
#include "base/error.h"
#include "platform/gdi/gdi.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Xlib's macros that clash with ordinary C++ names.
#undef Status
#undef Bool
#undef None
#undef True
#undef False
#undef Always
#undef Success

namespace qrvl::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection (empty name: $DISPLAY); the error names the display.
Result<DisplayPtr> open_display(const std::string& name);

// While alive, X protocol errors of the requests this thread makes on `display` are recorded here
// instead of ending the process; an error belongs to the trap that was innermost when its request
// was made (by the request's serial number). sync() returns the first error code (0 when none)
// once the server has answered every request made so far: a round trip only when some request has
// had no reply yet, since a reply comes after the errors of all earlier requests.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int sync();
  int error_code() const { return error_code_; }
  // Called from the error handler.
  static void on_error(Display* display, unsigned long serial, int code);

 private:
  void settle();

  Display* display_;
  ErrorTrap* previous_;
  unsigned long first_serial_;
  int error_code_ = 0;
};

// Optional extensions, probed once per connection.
struct Extensions {
  bool shm = false;
  bool randr = false;
  int randr_event = 0;
  bool composite = false;
  bool damage = false;
  int damage_event = 0;
  bool fixes = false;
  int fixes_event = 0;
};
Extensions probe_extensions(Display* display);
// Says once per process which capture features are missing and how capture degrades.
void report_missing_extensions(const Extensions& ext);

// RandR monitors with their handles (the atom of the monitor's name); the whole screen as one
// monitor when RandR is missing.
std::vector<gdi::Monitor> list_monitors(Display* display, const Extensions& ext);
// The refresh interval of the monitor in µs (from its CRTC's mode; 60 Hz when unknown).
int64_t refresh_interval_us(Display* display, const Extensions& ext, const gdi::Monitor& monitor);

// A 32-bit ZPixmap image of a fixed size, read from a drawable through shared memory when MIT-SHM
// works, else through XGetImage.
class Image {
 public:
  static Result<std::unique_ptr<Image>> create(Display* display, const Extensions& ext, Visual* visual,
                                               int depth, uint32_t width, uint32_t height);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  // Reads the rectangle at (x, y) of the image's size; false on an X error (for instance a
  // region outside the drawable or an unmapped window).
  bool read(Drawable drawable, int x, int y);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Pixels B, G, R, X (X undefined), rows stride() bytes apart. Valid after a successful read, until
  // the next read.
  const uint8_t* data() const;
  uint8_t* data();
  uint32_t stride() const;

 private:
  Image(Display* display, uint32_t w, uint32_t h) : display_(display), width_(w), height_(h) {}
  Display* display_;
  uint32_t width_, height_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  XImage* image_ = nullptr;  // shared-memory image, or the last XGetImage result
  XShmSegmentInfo shm_{};
  bool use_shm_ = false;
};

// Checks that the visual stores pixels as 32-bit little-endian B, G, R, X.
bool is_bgrx_visual(const Visual* visual, int depth);

}  // namespace qrvl::x11
