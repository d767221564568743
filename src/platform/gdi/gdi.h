#pragma once
// Monitors and windows of the display, and still captures of one of them as packed RGBA.
//
// Handles on X11: a window's handle is its X window id (as xwininfo or wmctrl -l print it). A
// monitor's handle is the atom of its RandR monitor name (xrandr --listmonitors shows the names,
// xlsatoms -n NAME the atom): non-zero, 32-bit and stable while the X server runs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qrvl::gdi {

struct Monitor {
  uint64_t handle = 0;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
};

struct Window {
  uint64_t handle = 0;
  std::string title;
};

// Four bytes R, G, B, A per pixel (A = 255), rows packed (stride = width × 4).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Not thread-safe: use one instance from one thread.
class GdiLibrary {
 public:
  virtual ~GdiLibrary() = default;
  virtual Result<std::vector<Monitor>> list_monitors() = 0;
  virtual Result<bool> is_primary(const Monitor& monitor) = 0;
  // Capturable top-level windows: mapped, with a size, not override-redirect.
  virtual Result<std::vector<Window>> list_windows() = 0;
  virtual Result<RgbaImage> capture_monitor(const Monitor& monitor) = 0;
  virtual Result<RgbaImage> capture_window(const Window& window) = 0;
  // MonitorFromPoint with MONITOR_DEFAULTTONULL: the handle of the monitor containing the point,
  // 0 when there is none.
  virtual uint64_t monitor_from_point(int32_t x, int32_t y) = 0;
};

// `display_name` empty means $DISPLAY. The connection is opened on first use.
std::unique_ptr<GdiLibrary> make_x11_gdi(std::string display_name = {});

}  // namespace qrvl::gdi
