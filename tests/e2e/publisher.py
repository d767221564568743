"""A publisher on the official LiveKit SDK: the harness's own check that its server and subscriber
work, before and beside the program under test.

Publishes "screen" (VP8, simulcast, source screen share) from numpy frames showing the four colour
quadrants of xpaint.py with a moving white bar, and with --audio "screen-audio" (a 440 Hz tone).
Prints JSON lines like subscriber.py: joined, published {name, sid}, error. Ends on "quit" or end of
standard input.
"""

import argparse
import asyncio
import math

import numpy as np
from livekit import rtc

from sdk_peer import emit, join, run, stay_then_leave


def quadrants(w, h):
    img = np.zeros((h, w, 4), dtype=np.uint8)
    img[..., 3] = 255
    img[: h // 2, : w // 2, 0] = 255                 # red
    img[: h // 2, w // 2:, 1] = 255                  # green
    img[h // 2:, : w // 2, 2] = 255                  # blue
    img[h // 2:, w // 2:, :3] = 255                  # white
    return img


async def video_loop(source, w, h, fps):
    base = quadrants(w, h)
    i = 0
    while True:
        img = base.copy()
        # A small black bar that moves along the top edge, so the picture changes.
        x = (i * 8) % max(w - 32, 1)
        img[: h // 20, x:x + 32, :3] = 0
        source.capture_frame(rtc.VideoFrame(w, h, rtc.VideoBufferType.RGBA, img.tobytes()))
        i += 1
        await asyncio.sleep(1 / fps)


async def audio_loop(source):
    rate, n = 48000, 480
    t = 0
    while True:
        s = (np.sin(2 * math.pi * 440 * (np.arange(n) + t) / rate) * 0.5 * 32767).astype(np.int16)
        t += n
        frame = rtc.AudioFrame(s.tobytes(), rate, 1, n)
        await source.capture_frame(frame)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--audio", action="store_true")
    args = ap.parse_args()

    room = rtc.Room()
    if not await join(room):
        return 2

    source = rtc.VideoSource(args.width, args.height, is_screencast=True)
    track = rtc.LocalVideoTrack.create_video_track("screen", source)
    opts = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, video_codec=rtc.VideoCodec.VP8,
                                   simulcast=True,
                                   video_encoding=rtc.VideoEncoding(max_bitrate=3_000_000, max_framerate=args.fps))
    tasks = [asyncio.ensure_future(video_loop(source, args.width, args.height, args.fps))]
    pub = await room.local_participant.publish_track(track, opts)
    emit(event="published", name="screen", sid=pub.sid)
    if args.audio:
        asrc = rtc.AudioSource(48000, 1)
        atrack = rtc.LocalAudioTrack.create_audio_track("screen-audio", asrc)
        apub = await room.local_participant.publish_track(
            atrack, rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE_AUDIO))
        tasks.append(asyncio.ensure_future(audio_loop(asrc)))
        emit(event="published", name="screen-audio", sid=apub.sid)

    return await stay_then_leave(room, tasks)


if __name__ == "__main__":
    run(main)
