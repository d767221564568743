#pragma once
// The capture-session library: one session per monitor or window, run on a thread of its own.
// Generic over the caller's frame handler, which a factory makes on the session thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/error.h"
#include "platform/d3d11/d3d11.h"

namespace qrvl::capture {

enum class ItemKind { kMonitor, kWindow };

struct CaptureSettings {
  ItemKind kind = ItemKind::kMonitor;
  // A monitor handle (see platform/gdi) or a window handle (X window id); not checked by the caller.
  uint64_t item = 0;
  bool cursor_drawn = true;
  bool border_drawn = false;
  d3d11::Format pixel_format = d3d11::Format::kB8G8R8A8Unorm;
};

// One delivered frame. The texture belongs to the session's device and is not written again
// while the callback runs; the references may be kept past the call. Its bytes are the frame as
// the backend got it, without a copy (on X11 the server's pixels: the fourth byte is X's padding,
// not alpha). The first CopyResource out of the texture takes the picture over rather than
// duplicating it: the texture's own bytes are undefined from then on (d3d11::Loan).
struct CapturedFrame {
  d3d11::DevicePtr device;
  d3d11::DeviceContextPtr context;
  d3d11::Texture2DPtr texture;
  uint32_t width = 0;
  uint32_t height = 0;
  d3d11::Format format = d3d11::Format::kB8G8R8A8Unorm;
};

// Passed to a frame callback; valid during that call only.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // The session stops delivering frames and ends once the callback has returned.
  virtual void request_stop() = 0;
};

// The caller's handler. The library calls it under one mutex, so at most one call runs at a time.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Called when the content changes, at most once per display refresh, and with the last frame
  // again after a third of a second without a change, so a still picture keeps coming: in the same
  // texture, or in a new one read from the unchanged item when a copy took the last picture over.
  // An error ends the session without on_closed; stop() then gives the error back.
  virtual Status on_frame(const CapturedFrame& frame, CaptureControl& control) = 0;
  // The captured item went away; no frame follows. The session ends afterwards.
  virtual Status on_closed() = 0;
};

// Called once on the session thread, before the item is created. Must not fail. The device and
// context are the session's; the handler need not keep them (frames bring their own).
using HandlerFactory = std::function<std::unique_ptr<FrameHandler>(const d3d11::DevicePtr& device,
                                                                   const d3d11::DeviceContextPtr& context)>;

// A running session. Dropping it without stop() stops it too (outcome lost).
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Marks the session halted, posts a quit to its thread and waits for it. Gives back the
  // thread's outcome: an error a frame callback returned, else success. Call once.
  virtual Status stop() = 0;
};

struct StartFailure {
  Error error;  // its message is what users see, e.g. "Failed to convert item to `GraphicsCaptureItem`"
  bool thread_not_created = false;  // the system refused the session thread
};
using StartResult = std::variant<std::unique_ptr<CaptureSession>, StartFailure>;

class CaptureLibrary {
 public:
  virtual ~CaptureLibrary() = default;
  // Makes the session thread; on it creates the device and context, calls `factory`, creates the
  // item, applies the settings and starts capturing. Returns once capturing has begun or the
  // session thread has ended with an error.
  virtual StartResult start(const CaptureSettings& settings, HandlerFactory factory) = 0;
};

// Texts of start failures.
inline constexpr const char* kItemConversionFailed = "Failed to convert item to `GraphicsCaptureItem`";
inline constexpr const char* kJoinFailed = "Failed to join thread";
inline constexpr const char* kGraphicsCaptureError = "Graphics capture error: ";
inline constexpr const char* kDirectXError = "DirectX error: ";
inline constexpr const char* kCursorToggleUnsupported =
    "Toggling cursor capture is not supported by the Graphics Capture API on this platform.";
inline constexpr const char* kBorderToggleUnsupported =
    "Toggling the capture border is not supported by the Graphics Capture API on this platform.";
inline constexpr const char* kApiUnsupported = "The Graphics Capture API is not supported on this platform.";

// The X11 backend; `display_name` empty means $DISPLAY.
std::unique_ptr<CaptureLibrary> make_x11_capture_library(std::string display_name = {});

}  // namespace qrvl::capture
