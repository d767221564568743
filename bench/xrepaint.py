"""Keeps the root window of $DISPLAY changing on every display frame: four colour quadrants and a
black square that moves by one step every 1/--hz seconds (plain Xlib through ctypes). Prints
"painted" once the first picture is on the screen, and the repaints done per second on exit."""

import argparse
import ctypes
import ctypes.util
import signal
import sys
import time

QUADS = [((0.0, 0.0, 0.5, 0.5), 0xFF0000), ((0.5, 0.0, 1.0, 0.5), 0x00FF00),
         ((0.0, 0.5, 0.5, 1.0), 0x0000FF), ((0.5, 0.5, 1.0, 1.0), 0xFFFFFF)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hz", type=float, default=60.0)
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

    def fill(colour, rx, ry, rw, rh):
        x.XSetForeground(dpy, gc, colour)
        x.XFillRectangle(dpy, root, gc, rx, ry, rw, rh)

    for (x0, y0, x1, y1), colour in QUADS:
        fill(colour, int(x0 * w), int(y0 * h), int((x1 - x0) * w), int((y1 - y0) * h))
    x.XSync(dpy, 0)
    print("painted", flush=True)

    done = [False]
    signal.signal(signal.SIGTERM, lambda *_: done.__setitem__(0, True))
    size = max(h // 27, 8)
    step = max(size // 4, 2)
    pos = 0
    period = 1.0 / args.hz
    start = next_t = time.monotonic()
    n = 0
    while not done[0]:
        old = pos
        pos = (pos + step) % max(w - size, 1)
        colour = QUADS[0][1] if old < w // 2 else QUADS[1][1]
        fill(colour, old, h // 4, size, size)
        fill(0x000000, pos, h // 4, size, size)
        x.XSync(dpy, 0)
        n += 1
        next_t += period
        delay = next_t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_t = time.monotonic()
    print(f"repaints {n / max(time.monotonic() - start, 1e-6):.1f}/s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
