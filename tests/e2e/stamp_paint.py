"""Repaints every pixel of the root window of $DISPLAY at --hz (30 unless told), each picture stamped
with its frame number, so that a subscriber can count which frames it decoded (stamps.py reads it).

The pictures are a few shifted colour gradients uploaded once as pixmaps; each step copies the next
one to the screen (a server-side copy, cheap for this process) and draws the stamp over it. Prints
"painted" once the first stamped picture is on the screen, then runs until killed.
"""

import argparse
import ctypes
import ctypes.util
import sys

import numpy as np

import stamps
from xpaint import open_root, paced

PICTURES = 6


def pictures(w: int, h: int) -> list[np.ndarray]:
    """Gradients that move from picture to picture, so that no pixel keeps its value."""
    y, x = np.mgrid[0:h, 0:w].astype(np.int32)
    out = []
    for k in range(PICTURES):
        r = (x * 255 // max(w - 1, 1) + 40 * k) & 0xFF
        g = (y * 255 // max(h - 1, 1) + 70 * k) & 0xFF
        b = ((x + y) // 4 + 25 * k) & 0xFF
        out.append(np.ascontiguousarray(((r << 16) | (g << 8) | b).astype(np.uint32)))
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--hz", type=float, default=30.0)
    args = ap.parse_args()

    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    vp, ul, i, ui = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
    for name, res, argt in [
        ("XOpenDisplay", vp, [ctypes.c_char_p]), ("XDefaultRootWindow", ul, [vp]), ("XDefaultGC", vp, [vp, i]),
        ("XDefaultScreen", i, [vp]), ("XDisplayWidth", i, [vp, i]), ("XDisplayHeight", i, [vp, i]),
        ("XDefaultVisual", vp, [vp, i]), ("XDefaultDepth", i, [vp, i]),
        ("XCreatePixmap", ul, [vp, ul, ui, ui, ui]),
        ("XCreateImage", vp, [vp, vp, ui, i, i, ctypes.c_char_p, ui, ui, i, i]),
        ("XPutImage", i, [vp, ul, vp, vp, i, i, i, i, ui, ui]),
        ("XCopyArea", i, [vp, ul, ul, vp, i, i, ui, ui, i, i]),
        ("XSetForeground", i, [vp, vp, ul]), ("XFillRectangle", i, [vp, ul, vp, i, i, ui, ui]),
        ("XSync", i, [vp, i]),
    ]:
        getattr(x, name).restype = res
        getattr(x, name).argtypes = argt

    opened = open_root(x)
    if not opened:
        return 1
    dpy, scr, root, gc, w, h = opened
    depth = x.XDefaultDepth(dpy, scr)
    pixmaps = []
    keep = []  # the images' pixels must outlive XPutImage
    for pic in pictures(w, h):
        data = pic.tobytes()
        keep.append(data)
        img = x.XCreateImage(dpy, x.XDefaultVisual(dpy, scr), depth, 2, 0, data, w, h, 32, 0)  # ZPixmap
        pm = x.XCreatePixmap(dpy, root, w, h, depth)
        x.XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, w, h)
        pixmaps.append(pm)
    x.XSync(dpy, 0)

    pace = paced(args.hz)
    n = 0
    while True:
        x.XCopyArea(dpy, pixmaps[n % len(pixmaps)], root, gc, 0, 0, w, h, 0, 0)
        for (rx, ry, rw, rh), on in stamps.cells(n, w, h):
            x.XSetForeground(dpy, gc, 0xFFFFFF if on else 0x000000)
            x.XFillRectangle(dpy, root, gc, rx, ry, rw, rh)
        x.XSync(dpy, 0)
        if n == 0:
            print("painted", flush=True)
        n += 1
        next(pace)


if __name__ == "__main__":
    sys.exit(main())
