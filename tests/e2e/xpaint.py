"""Paints the root window of $DISPLAY with a known picture (plain Xlib through ctypes).

--pattern quadrants: red, green, blue and white quarters (see harness.QUADRANTS).
--animate: a small black square then moves along the top edge (--hz steps a second, 10 unless
told), so the picture keeps changing; runs until killed. Prints "painted" once the picture is on the screen.
"""

import argparse
import ctypes
import ctypes.util
import sys
import time

COLOURS = {"red": 0xFF0000, "green": 0x00FF00, "blue": 0x0000FF, "white": 0xFFFFFF, "black": 0x000000}
LAYOUTS = {
    "quadrants": [((0.0, 0.0, 0.5, 0.5), "red"), ((0.5, 0.0, 1.0, 0.5), "green"),
                  ((0.0, 0.5, 0.5, 1.0), "blue"), ((0.5, 0.5, 1.0, 1.0), "white")],
}


def paced(hz: float):
    """Each next() sleeps until the next step of hz a second; paced on absolute times, so slow
    repaints do not lower the rate further."""
    period = 1.0 / hz
    next_t = time.monotonic()
    while True:
        next_t += period
        delay = next_t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_t = time.monotonic()
        yield


def open_root(x):
    """(display, screen, root window, default GC, width, height) of $DISPLAY; None when it cannot
    be opened. x: libX11 with the prototypes of these calls set."""
    dpy = x.XOpenDisplay(None)
    if not dpy:
        print("cannot open display", file=sys.stderr)
        return None
    scr = x.XDefaultScreen(dpy)
    return (dpy, scr, x.XDefaultRootWindow(dpy), x.XDefaultGC(dpy, scr), x.XDisplayWidth(dpy, scr),
            x.XDisplayHeight(dpy, scr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pattern", default="quadrants", choices=sorted(LAYOUTS))
    ap.add_argument("--animate", action="store_true")
    ap.add_argument("--hz", type=float, default=10.0, help="steps a second while animating")
    args = ap.parse_args()

    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultGC.restype = ctypes.c_void_p
    x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    opened = open_root(x)
    if not opened:
        return 1
    dpy, scr, root, gc, w, h = opened

    def fill(colour, rx, ry, rw, rh):
        x.XSetForeground(dpy, gc, COLOURS[colour])
        x.XFillRectangle(dpy, root, gc, rx, ry, rw, rh)

    def paint_layout():
        for (x0, y0, x1, y1), colour in LAYOUTS[args.pattern]:
            fill(colour, int(x0 * w), int(y0 * h), int((x1 - x0) * w), int((y1 - y0) * h))

    paint_layout()
    x.XSync(dpy, 0)
    print("painted", flush=True)
    if not args.animate:
        return 0
    size = max(h // 27, 8)
    pos = 0
    pace = paced(args.hz)
    while True:
        pos = (pos + size) % max(w - size, 1)
        # Repaint the top strip (the square's old place), then the square at its new place.
        for (x0, y0, x1, y1), colour in LAYOUTS[args.pattern]:
            if y0 == 0.0:
                fill(colour, int(x0 * w), 0, int((x1 - x0) * w), size)
        fill("black", pos, 0, size, size)
        x.XSync(dpy, 0)
        next(pace)


if __name__ == "__main__":
    sys.exit(main())
