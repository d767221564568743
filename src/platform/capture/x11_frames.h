#pragma once
// The pictures of an X11 capture session: read from the item into memory the X server fills (shared
// memory with MIT-SHM) and handed on as textures over that very memory, the cursor drawn in. No
// picture is copied on its way to the handler. Include only from src/platform.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/x11_item.h"
#include "platform/d3d11/d3d11.h"
#include "platform/gdi/x11_util.h"

namespace qrvl::capture {

class FrameSource {
 public:
  FrameSource(Display* display, const x11::Extensions& ext, d3d11::DevicePtr device, bool draw_cursor);
  // The memory is given back; textures still held keep their pictures in the device's own memory.
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  struct Pointer {
    int x = 0, y = 0;  // on the root window
  };
  // A new picture of the item, or nothing when there is none for now (a size X cannot give, a read
  // refused), with the cursor drawn at `pointer` when it is to be drawn. The texture's bytes are
  // the X server's pixels, B, G, R and X's padding byte.
  d3d11::Texture2DPtr grab(CaptureItem& item, const Pointer& pointer);
  // An event of the session's connection that this source follows (the cursor's shape changed).
  bool on_event(const XEvent& event);

 private:
  // One image and the loan of its memory to the textures made over it.
  struct Lent {
    std::unique_ptr<x11::Image> image;
    std::unique_ptr<d3d11::Loan> loan;
  };
  // The memory of `lent` may be written again: nothing uses it, or the holders got copies.
  static bool take_back(Lent& lent);
  // Keeps an image that a pin or mapping still reads from until it is free.
  void retire(Lent lent);

  struct XFreeDeleter {
    void operator()(XFixesCursorImage* image) const { XFree(image); }
  };

  Display* display_;
  x11::Extensions ext_;
  d3d11::DevicePtr device_;
  bool draw_cursor_;
  // The cursor's image, asked for again only after XFIXES reports a new shape.
  std::unique_ptr<XFixesCursorImage, XFreeDeleter> cursor_;
  bool cursor_changed_ = true;
  Lent current_;
  std::vector<Lent> retired_;
};

// The pointer, looked at once per display refresh (a look is a round trip to the server): the
// cursor is drawn into frames, so a move is a change, and grabs follow changes no faster anyway.
class PointerWatch {
 public:
  PointerWatch(Display* display, int64_t interval_us)
      : display_(display), root_(DefaultRootWindow(display)), interval_us_(interval_us) {}
  // True when a look is due and finds the pointer moved since the last one (or this is the first).
  bool moved(int64_t now_us);
  // When the next look is due.
  int64_t next_look_us() const { return last_look_us_ + interval_us_; }
  // Where it was at the last look.
  FrameSource::Pointer position() const { return {x_, y_}; }

 private:
  Display* display_;
  ::Window root_;
  int64_t interval_us_;
  int64_t last_look_us_ = INT64_MIN / 2;
  int x_ = -1, y_ = -1;
};

}  // namespace qrvl::capture
