"""Paints the root window of $DISPLAY with a known picture (plain Xlib through ctypes).

--pattern quadrants: red, green, blue and white quarters (see harness.QUADRANTS).
--animate: a small black square then moves along the top edge (--hz steps a second, 10 unless
told), so the picture keeps changing; runs until killed. Prints "painted" once the picture is on the screen.
--window WxH+X+Y: paints a new top-level window of that geometry instead (its background, so the server
redraws it on its own; still), prints "painted 0x<window id>" and keeps it open until killed.
--full: with --animate, every pixel changes on every step instead: a textured picture scrolls sideways,
and a band across it shows new grain at every step (as hard to predict as film).
--stamp: with --animate, every step paints its number (stamp.py) in the bottom-left corner; the first is 1.
--log PATH: with --animate, appends "number monotonic-seconds" for every step once it is on the screen.
"""

import argparse
import ctypes
import ctypes.util
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stamp  # noqa: E402

COLOURS = {"red": 0xFF0000, "green": 0x00FF00, "blue": 0x0000FF, "white": 0xFFFFFF, "black": 0x000000}
LAYOUTS = {
    "quadrants": [((0.0, 0.0, 0.5, 0.5), "red"), ((0.5, 0.0, 1.0, 0.5), "green"),
                  ((0.0, 0.5, 0.5, 1.0), "blue"), ((0.5, 0.5, 1.0, 1.0), "white")],
}


def load_xlib():
    """libX11 through ctypes, with the types of the calls the painters make."""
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
    x.XDefaultVisual.restype = ctypes.c_void_p
    x.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCreatePixmap.restype = ctypes.c_ulong
    x.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    x.XCreateImage.restype = ctypes.c_void_p
    x.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                               ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                            ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    x.XCopyArea.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                            ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    return x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pattern", default="quadrants", choices=sorted(LAYOUTS))
    ap.add_argument("--animate", action="store_true")
    ap.add_argument("--hz", type=float, default=10.0, help="steps a second while animating")
    ap.add_argument("--window", metavar="WxH+X+Y")
    ap.add_argument("--full", action="store_true", help="every pixel changes on every step")
    ap.add_argument("--stamp", action="store_true", help="paint each step's number")
    ap.add_argument("--log", help="append 'number time' for every step painted")
    args = ap.parse_args()

    x = load_xlib()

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

    def fill(colour, rx, ry, rw, rh, dst=None):
        x.XSetForeground(dpy, gc, COLOURS[colour])
        x.XFillRectangle(dpy, dst or target, gc, rx, ry, rw, rh)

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
    texture = scrolling_texture(x, dpy, scr, root, gc, w, h) if args.full else 0
    grain = grain_bands(x, dpy, scr, root, gc, w, h) if args.full else []
    back = x.XCreatePixmap(dpy, root, w, h, 24) if args.full else 0
    log = open(args.log, "a", buffering=1) if args.log else None
    number = 0
    next_t = time.monotonic()
    while True:
        number += 1
        if texture:
            # Composed off screen and shown with one copy: a capture never sees half a step.
            x.XCopyArea(dpy, texture, back, gc, (number * SCROLL_STEP) % SCROLL_PERIOD, 0, w, h, 0, 0)
            band_y, band, band_h = grain[number % len(grain)]
            x.XCopyArea(dpy, band, back, gc, 0, 0, w, band_h, 0, band_y)
        else:
            pos = (pos + size) % max(w - size, 1)
            # Repaint the top strip (the square's old place), then the square at its new place.
            for (x0, y0, x1, y1), colour in LAYOUTS[args.pattern]:
                if y0 == 0.0:
                    fill(colour, int(x0 * w), 0, int((x1 - x0) * w), size)
            fill("black", pos, 0, size, size)
        if args.stamp:
            for bx, by, bw, bh, white in stamp.blocks(number, h):
                fill("white" if white else "black", bx, by, bw, bh, back if texture else None)
        if texture:
            x.XCopyArea(dpy, back, root, gc, 0, 0, w, h, 0, 0)
        x.XSync(dpy, 0)
        if log:
            log.write(f"{number} {time.monotonic():.6f}\n")
        # Paced on absolute times, so slow repaints do not lower the rate further.
        next_t += period
        delay = next_t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_t = time.monotonic()


SCROLL_STEP = 8      # pixels a step
SCROLL_PERIOD = 512  # the texture repeats after this many pixels


def texture_bgrx(w, h):
    """A picture SCROLL_PERIOD wider than the screen (B, G, R, 0 bytes) that repeats every
    SCROLL_PERIOD pixels across and changes at every column: smooth colour waves with some fine
    detail, about as hard to compress as a video."""
    import numpy as np

    wide = w + SCROLL_PERIOD
    xs = np.arange(wide, dtype=np.float32)[None, :] * (2 * np.pi / SCROLL_PERIOD)
    ys = np.arange(h, dtype=np.float32)[:, None] * (2 * np.pi / 360)
    rng = np.random.default_rng(7)
    detail = rng.integers(0, 24, size=(h, SCROLL_PERIOD), dtype=np.uint8)
    detail = np.tile(detail, (1, wide // SCROLL_PERIOD + 1))[:, :wide]
    img = np.empty((h, wide, 4), dtype=np.uint8)
    img[..., 0] = (110 + 100 * np.sin(xs * 2 + ys)).astype(np.uint8) + detail
    img[..., 1] = (110 + 100 * np.sin(xs * 3 - ys * 2)).astype(np.uint8) + detail
    img[..., 2] = (110 + 100 * np.sin(xs + ys * 3)).astype(np.uint8)
    img[..., 3] = 0
    return img


GRAIN_BANDS = 7  # more than an encoder keeps as references, so each band is news


def grain_band(w, h, i):
    """Band i of GRAIN_BANDS: a quarter of the screen's height, the texture under fresh noise."""
    import numpy as np

    band_h = max(h // 4, 2)
    img = texture_bgrx(w, h)[h // 3:h // 3 + band_h, :w].astype(np.int16)
    noise = np.random.default_rng(100 + i).integers(-20, 21, size=img.shape[:2], dtype=np.int16)
    img[..., :3] += noise[..., None]
    return h // 3, np.clip(img, 0, 255).astype(np.uint8)


def grain_bands(x, dpy, scr, root, gc, w, h):
    """The grain bands as pixmaps of the server's: (top row, pixmap, height)."""
    import numpy as np

    out = []
    keep = []
    for i in range(GRAIN_BANDS):
        top, img = grain_band(w, h, i)
        data = np.ascontiguousarray(img)
        keep.append(data)
        bh = data.shape[0]
        pixmap = x.XCreatePixmap(dpy, root, w, bh, 24)
        image = x.XCreateImage(dpy, x.XDefaultVisual(dpy, scr), 24, 2, 0, data.ctypes.data, w, bh, 32, 0)
        x.XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, w, bh)
        out.append((top, pixmap, bh))
    x.XSync(dpy, 0)
    grain_bands.keep = keep
    return out


def scrolling_texture(x, dpy, scr, root, gc, w, h):
    """texture_bgrx as a pixmap of the server's, so that a step is one copy inside the server."""
    import numpy as np

    data = np.ascontiguousarray(texture_bgrx(w, h))
    wide, depth = data.shape[1], 24
    pixmap = x.XCreatePixmap(dpy, root, wide, h, depth)
    image = x.XCreateImage(dpy, x.XDefaultVisual(dpy, scr), depth, 2, 0, data.ctypes.data, wide, h, 32, 0)
    x.XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, wide, h)
    x.XSync(dpy, 0)
    scrolling_texture.keep = data  # the image refers to it
    return pixmap


if __name__ == "__main__":
    sys.exit(main())
