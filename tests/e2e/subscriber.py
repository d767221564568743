"""A subscriber on the official LiveKit SDK, for the end-to-end tests.

Joins the room of LK_TOKEN at LK_URL, subscribes to "screen" (and "screen-audio" with --audio) and
prints one JSON object per line on stdout:
  {"event": "joined", "identity": ...}
  {"event": "track", "name", "kind", "source", "mime_type", "width", "height", "simulcasted", "sid", "t"}
  {"event": "frame", "track", "n", "width", "height", "timestamp_us", "t", "path"?, "stamp"?}
  {"event": "audio", "track", "frames", "samples", "sample_rate", "num_channels", "rms", "peak", "t"}
  {"event": "stats", "t", "frames_decoded", "key_frames_decoded", "packets_lost", "nack_count",
   "pli_count", "retransmitted_packets_received", "freeze_count", "qp_sum", "width"}  (with --stats-every)
  {"event": "error", "message"}
Frames are saved as RGBA (numpy .npy) in --out: the first frame of every new size, and then one every
--save-every seconds; "path" names the file. With --stamps every frame event also carries "stamp",
the frame number painted into the picture (stamp.py; null when there is none). Ends on "quit" or end
of standard input.
"""

import argparse
import asyncio
import os
import time

import numpy as np
from livekit import rtc

import stamp
from sdk_peer import emit, join, run, stay_then_leave


def read_stamp(frame):
    if frame.type != rtc.VideoBufferType.I420:
        frame = frame.convert(rtc.VideoBufferType.I420)
    return stamp.read(memoryview(frame.data).cast("B"), frame.width, frame.height)


async def read_video(track, name, out, save_every, stamps=False):
    stream = rtc.VideoStream(track)
    n = 0
    last_size = None
    last_save = 0.0
    try:
        async for ev in stream:
            n += 1
            f = ev.frame
            now = time.monotonic()
            size = (f.width, f.height)
            rec = {"event": "frame", "track": name, "n": n, "width": f.width, "height": f.height,
                   "timestamp_us": ev.timestamp_us, "t": now}
            if stamps:
                rec["stamp"] = read_stamp(f)
            if size != last_size or now - last_save >= save_every:
                rgba = f.convert(rtc.VideoBufferType.RGBA)
                arr = np.frombuffer(rgba.data, dtype=np.uint8).reshape(rgba.height, rgba.width, 4)
                path = os.path.join(out, f"{name}-{n:06d}-{f.width}x{f.height}.npy")
                np.save(path, arr)
                rec["path"] = path
                last_size, last_save = size, now
            emit(**rec)
    finally:
        await stream.aclose()


async def read_audio(track, name, report_every=0.5):
    stream = rtc.AudioStream(track, sample_rate=48000, num_channels=1)
    frames = samples = wsamples = 0
    sq = 0.0
    peak = 0
    last = time.monotonic()
    rate = ch = 0
    try:
        async for ev in stream:
            data = np.frombuffer(ev.frame.data, dtype=np.int16)
            frames += 1
            samples += len(data)
            wsamples += len(data)
            rate, ch = ev.frame.sample_rate, ev.frame.num_channels
            if len(data):
                d = data.astype(np.float64)
                sq += float(np.dot(d, d))
                peak = max(peak, int(np.abs(data).max()))
            now = time.monotonic()
            if now - last >= report_every:
                emit(event="audio", track=name, frames=frames, samples=samples, sample_rate=rate,
                     num_channels=ch, rms=(sq / wsamples) ** 0.5 / 32768 if wsamples else 0.0,
                     peak=peak / 32768, t=now)
                # rms and peak per report window; the frame and sample counts run on.
                sq, peak, wsamples, last = 0.0, 0, 0, now
    finally:
        await stream.aclose()


async def report_stats(room, every):
    """The receiving side's counters of the video stream, summed over its inbound streams."""
    while True:
        await asyncio.sleep(every)
        try:
            stats = await room.get_rtc_stats()
        except Exception:  # noqa: BLE001 - not connected (yet or any more)
            continue
        total = dict(frames_decoded=0, key_frames_decoded=0, packets_lost=0, nack_count=0, pli_count=0,
                     retransmitted_packets_received=0, freeze_count=0, qp_sum=0, width=0)
        # The SDK files the receiving connection's streams under either list, depending on which
        # connection is primary.
        for st in list(stats.subscriber_stats) + list(stats.publisher_stats):
            if st.WhichOneof("stats") != "inbound_rtp" or st.inbound_rtp.stream.kind != "video":
                continue
            inbound, received = st.inbound_rtp.inbound, st.inbound_rtp.received
            for k in ("frames_decoded", "key_frames_decoded", "nack_count", "pli_count",
                      "retransmitted_packets_received", "freeze_count", "qp_sum"):
                total[k] += getattr(inbound, k)
            total["packets_lost"] += received.packets_lost
            total["width"] = max(total["width"], inbound.frame_width)
        emit(event="stats", t=time.monotonic(), **total)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--audio", action="store_true")
    ap.add_argument("--save-every", type=float, default=1.0)
    ap.add_argument("--stamps", action="store_true", help="read the frame number painted into each frame")
    ap.add_argument("--stats-every", type=float, default=0, help="report receive stats this often (s)")
    args = ap.parse_args()

    room = rtc.Room()
    tasks = []
    wanted = {"screen"} | ({"screen-audio"} if args.audio else set())

    @room.on("track_subscribed")
    def on_track(track, publication, participant):
        if publication.name not in wanted:
            return
        emit(event="track", name=publication.name, kind="video" if publication.kind == rtc.TrackKind.KIND_VIDEO else "audio",
             source=int(publication.source), mime_type=publication.mime_type, width=publication.width,
             height=publication.height, simulcasted=bool(publication.simulcasted), sid=publication.sid,
             participant=participant.identity, t=time.monotonic())
        if publication.kind == rtc.TrackKind.KIND_VIDEO:
            tasks.append(asyncio.ensure_future(read_video(track, publication.name, args.out, args.save_every,
                                                               args.stamps)))
        else:
            tasks.append(asyncio.ensure_future(read_audio(track, publication.name)))

    @room.on("track_unsubscribed")
    def on_unsub(track, publication, participant):
        emit(event="unsubscribed", name=publication.name)

    @room.on("disconnected")
    def on_disc(reason=None):
        emit(event="disconnected", reason=str(reason))

    if not await join(room, rtc.RoomOptions(auto_subscribe=True)):
        return 2
    if args.stats_every > 0:
        tasks.append(asyncio.ensure_future(report_stats(room, args.stats_every)))

    return await stay_then_leave(room, tasks)


if __name__ == "__main__":
    run(main)
