"""Paints the root window of $DISPLAY with a known picture (plain Xlib through ctypes).

--pattern quadrants: red, green, blue and white quarters (see harness.QUADRANTS).
--animate: a small black square then moves along the top edge (--hz steps a second, 10 unless
told), so the picture keeps changing; runs until killed. Prints "painted" once the picture is on the screen.
--window WxH+X+Y: paints a new top-level window of that geometry instead (its background, so the server
redraws it on its own; still), prints "painted 0x<window id>" and keeps it open until killed.
"""

import argparse
import ctypes
import ctypes.util
import re
import sys
import time

COLOURS = {"red": 0xFF0000, "green": 0x00FF00, "blue": 0x0000FF, "white": 0xFFFFFF, "black": 0x000000}
LAYOUTS = {
    "quadrants": [((0.0, 0.0, 0.5, 0.5), "red"), ((0.5, 0.0, 1.0, 0.5), "green"),
                  ((0.0, 0.5, 0.5, 1.0), "blue"), ((0.5, 0.5, 1.0, 1.0), "white")],
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pattern", default="quadrants", choices=sorted(LAYOUTS))
    ap.add_argument("--animate", action="store_true")
    ap.add_argument("--hz", type=float, default=10.0, help="steps a second while animating")
    ap.add_argument("--window", metavar="WxH+X+Y")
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

    dpy = x.XOpenDisplay(None)
    if not dpy:
        print("cannot open display", file=sys.stderr)
        return 1
    scr = x.XDefaultScreen(dpy)
    root = x.XDefaultRootWindow(dpy)
    gc = x.XDefaultGC(dpy, scr)
    w, h = x.XDisplayWidth(dpy, scr), x.XDisplayHeight(dpy, scr)
    target = root
    if args.window:
        m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", args.window)
        if not m:
            print("--window wants WxH+X+Y", file=sys.stderr)
            return 2
        w, h, wx, wy = (int(v) for v in m.groups())
        for name, res, argtypes in [
                ("XCreateSimpleWindow", ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                                         ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                                         ctypes.c_ulong]),
                ("XCreatePixmap", ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint,
                                                   ctypes.c_uint]),
                ("XDefaultDepth", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
                ("XSetWindowBackgroundPixmap", ctypes.c_int, [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]),
                ("XMapWindow", ctypes.c_int, [ctypes.c_void_p, ctypes.c_ulong])]:
            getattr(x, name).restype = res
            getattr(x, name).argtypes = argtypes
        window = x.XCreateSimpleWindow(dpy, root, wx, wy, w, h, 0, 0, 0)
        target = x.XCreatePixmap(dpy, window, w, h, x.XDefaultDepth(dpy, scr))

    def fill(colour, rx, ry, rw, rh):
        x.XSetForeground(dpy, gc, COLOURS[colour])
        x.XFillRectangle(dpy, target, gc, rx, ry, rw, rh)

    def paint_layout():
        for (x0, y0, x1, y1), colour in LAYOUTS[args.pattern]:
            fill(colour, int(x0 * w), int(y0 * h), int((x1 - x0) * w), int((y1 - y0) * h))

    paint_layout()
    if args.window:
        x.XSetWindowBackgroundPixmap(dpy, window, target)
        x.XMapWindow(dpy, window)
        x.XSync(dpy, 0)
        print(f"painted 0x{window:x}", flush=True)
        while True:  # the window lives as long as this connection
            time.sleep(3600)
    x.XSync(dpy, 0)
    print("painted", flush=True)
    if not args.animate:
        return 0
    size = max(h // 27, 8)
    pos = 0
    period = 1.0 / args.hz
    next_t = time.monotonic()
    while True:
        pos = (pos + size) % max(w - size, 1)
        # Repaint the top strip (the square's old place), then the square at its new place.
        for (x0, y0, x1, y1), colour in LAYOUTS[args.pattern]:
            if y0 == 0.0:
                fill(colour, int(x0 * w), 0, int((x1 - x0) * w), size)
        fill("black", pos, 0, size, size)
        x.XSync(dpy, 0)
        # Paced on absolute times, so slow repaints do not lower the rate further.
        next_t += period
        delay = next_t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_t = time.monotonic()


if __name__ == "__main__":
    sys.exit(main())
