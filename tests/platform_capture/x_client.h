#pragma once
// The tests' own X client on the shared Xvfb: windows of one colour, the pointer, atoms.

#include "platform/gdi/x11_util.h"
#include "platform_capture/xvfb.h"

namespace qrvl::testing {

constexpr unsigned long kRootColour = 0x204060;  // R 0x20, G 0x40, B 0x60
constexpr unsigned long kRed = 0xff0000;
constexpr unsigned long kBlue = 0x0000ff;
constexpr unsigned long kGreen = 0x00ff00;

inline Xvfb& server() { return shared_xvfb(); }

// The test's own X client.
class Client {
 public:
  Client() : d_(XOpenDisplay(shared_xvfb().name().c_str())) {
    if (!d_) return;
    root_ = DefaultRootWindow(d_);
    XSetWindowBackground(d_, root_, kRootColour);
    XClearWindow(d_, root_);
    park_pointer();
  }
  ~Client() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Display* display() { return d_; }

  ::Window window(int x, int y, unsigned w, unsigned h, unsigned long colour, const char* name = "test") {
    ::Window win = XCreateSimpleWindow(d_, root_, x, y, w, h, 0, 0, colour);
    XStoreName(d_, win, name);
    XMapWindow(d_, win);
    XSync(d_, 0);
    return win;
  }
  void paint(::Window w, unsigned long colour) {
    XSetWindowBackground(d_, w, colour);
    XClearWindow(d_, w);
    XSync(d_, 0);
  }
  void destroy(::Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, 0);
  }
  void warp(int x, int y) {
    XWarpPointer(d_, 0, root_, 0, 0, 0, 0, x, y);
    XSync(d_, 0);
  }
  // Out of the way in the bottom-right corner.
  void park_pointer() { warp(1279, 719); }
  unsigned long atom(const char* name) { return XInternAtom(d_, name, 0); }

 private:
  Display* d_;
  ::Window root_ = 0;
};

}  // namespace qrvl::testing
