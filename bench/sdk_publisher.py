"""The peer of the benchmarks: the official LiveKit Python SDK publishing "screen" from I420 frames
of the same picture that xpaint.py --full paints (scrolling texture, grain band), stamped with frame numbers (stamp.py).

  sdk_publisher.py --out DIR [--width 1920] [--height 1080] [--fps 30] [--bitrate 9000000]
                   [--codec vp8|h264] [--no-simulcast] [--log PATH]
The frames are made beforehand (a slice of a wider picture), so the publisher's own CPU is the SDK's
conversion and encoding. --log appends "number monotonic-seconds" as each frame is handed to the
SDK. Prints JSON lines like tests/e2e/publisher.py (joined, published); ends on "quit" or end of input.
"""

import argparse
import asyncio
import sys
import time
from pathlib import Path

import numpy as np
from livekit import rtc

E2E = Path(__file__).resolve().parent.parent / "tests" / "e2e"
sys.path.insert(0, str(E2E))
import stamp  # noqa: E402
import xpaint  # noqa: E402
from sdk_peer import emit, join, run, stay_then_leave  # noqa: E402


def i420_planes(bgrx):
    """BT.709 limited-range I420 of a B, G, R, x picture (whole planes of the wide texture)."""
    f = bgrx[..., :3].astype(np.float32)
    b, g, r = f[..., 0], f[..., 1], f[..., 2]
    y = 16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255
    sub = lambda p: (p[0::2, 0::2] + p[1::2, 0::2] + p[0::2, 1::2] + p[1::2, 1::2]) / 4  # noqa: E731
    rs, gs, bs = sub(r), sub(g), sub(b)
    u = 128 + (-0.1146 * rs - 0.3854 * gs + 0.5 * bs) * 224 / 255
    v = 128 + (0.5 * rs - 0.4542 * gs - 0.0458 * bs) * 224 / 255
    return [np.clip(p + 0.5, 0, 255).astype(np.uint8) for p in (y, u, v)]


async def video_loop(source, w, h, fps, log):
    ty, tu, tv = i420_planes(xpaint.texture_bgrx(w, h))
    grain = []
    for i in range(xpaint.GRAIN_BANDS):
        top, band = xpaint.grain_band(w, h, i)
        grain.append((top & ~1, i420_planes(band[: band.shape[0] & ~1])))
    n = 0
    period = 1 / fps
    next_t = time.monotonic()
    while True:
        n += 1
        off = (n * xpaint.SCROLL_STEP) % xpaint.SCROLL_PERIOD
        y = ty[:, off:off + w].copy()
        u = tu[:, off // 2:off // 2 + w // 2].copy()
        v = tv[:, off // 2:off // 2 + w // 2].copy()
        top, (gy, gu, gv) = grain[n % len(grain)]
        y[top:top + gy.shape[0]] = gy
        u[top // 2:top // 2 + gu.shape[0]] = gu
        v[top // 2:top // 2 + gv.shape[0]] = gv
        for bx, by, bw, bh, white in stamp.blocks(n, h):
            y[by:by + bh, bx:bx + bw] = 235 if white else 16
            u[by // 2:(by + bh) // 2, bx // 2:(bx + bw) // 2] = 128
            v[by // 2:(by + bh) // 2, bx // 2:(bx + bw) // 2] = 128
        data = y.tobytes() + u.tobytes() + v.tobytes()
        source.capture_frame(rtc.VideoFrame(w, h, rtc.VideoBufferType.I420, data))
        if log:
            log.write(f"{n} {time.monotonic():.6f}\n")
        next_t += period
        delay = next_t - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        else:
            next_t = time.monotonic()
            await asyncio.sleep(0)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--bitrate", type=int, default=9_000_000)
    ap.add_argument("--codec", choices=["vp8", "h264"], default="vp8")
    ap.add_argument("--no-simulcast", action="store_true")
    ap.add_argument("--log")
    args = ap.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None

    room = rtc.Room()
    if not await join(room):
        return 2

    source = rtc.VideoSource(args.width, args.height, is_screencast=True)
    track = rtc.LocalVideoTrack.create_video_track("screen", source)
    codec = rtc.VideoCodec.VP8 if args.codec == "vp8" else rtc.VideoCodec.H264
    opts = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, video_codec=codec,
                                   simulcast=not args.no_simulcast,
                                   video_encoding=rtc.VideoEncoding(max_bitrate=args.bitrate,
                                                                    max_framerate=args.fps))
    task = asyncio.ensure_future(video_loop(source, args.width, args.height, args.fps, log))
    pub = await room.local_participant.publish_track(track, opts)
    emit(event="published", name="screen", sid=pub.sid)

    return await stay_then_leave(room, [task])


if __name__ == "__main__":
    run(main)
