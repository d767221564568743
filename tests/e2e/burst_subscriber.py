"""A subscriber on the official SDK that finds tone_bursts.py's bursts (and, with --flash, its white
flashes) in every "screen-audio" (and "screen") track of the room, whoever publishes it.

Prints JSON lines (as subscriber.py; "participant" is the publisher's identity):
  {"event": "track", "name", "kind", "participant", "t"}
  {"event": "burst", "participant", "sample", "code", "freq", "t_read"}
      a burst's first sample is sample number "sample" of that track's stream as played out here
      (mono, 48 kHz, counted from the first frame); "code" its number modulo len(tone_bursts.FREQS)
      (null when the tone is none of them); t_read the monotonic time its frame was read.
  {"event": "clock", "participant", "sample", "floor"}
      every second: the least (read time − samples played out by the end of the frame / 48000) over
      that second's frames, ending at "sample". The stream plays out at its own steady pace, so the
      time sample s was played is the floor + s / 48000, however late this process read it.
  {"event": "flash", "participant", "t_read", "timestamp_us", "luma"}  (with --flash)
      the first video frame of a flash: its mean luma went above half scale.
  {"event": "buffered", "participant", "kind", "delay", "t"}  (with --flash, every quarter second)
      how long what this subscriber played out or rendered over the last quarter second had waited
      in its jitter buffer, on average (seconds, from its own statistics).
Ends on "quit" or end of standard input.
"""

import argparse
import asyncio
import time

import numpy as np
from livekit import rtc

import tone_bursts
from sdk_peer import emit, join, run, stay_then_leave

RATE = tone_bursts.RATE
ONSET = 0.06 * 32768  # a burst starts where the sound first rises above this
QUIET_S = 0.08  # after at least this long below it


async def read_bursts(track, who):
    stream = rtc.AudioStream(track, sample_rate=RATE, num_channels=1)
    played = 0  # samples played out before the current frame
    quiet = int(QUIET_S * RATE)  # samples below ONSET up to now
    onset = None  # sample number of a burst being collected
    collected: list[np.ndarray] = []
    second_floor, second_end = float("inf"), 0
    next_clock = time.monotonic() + 1
    try:
        async for ev in stream:
            now = time.monotonic()
            d = np.frombuffer(ev.frame.data, dtype=np.int16)
            end = played + len(d)
            second_floor = min(second_floor, now - end / RATE)
            second_end = end
            if onset is not None:
                collected.append(d)
            loud = np.nonzero(np.abs(d) >= ONSET)[0]
            if onset is None and len(loud):
                first = int(loud[0])
                if quiet + first >= QUIET_S * RATE:
                    onset = played + first
                    collected = [d[first:]]
            if len(loud):
                quiet = len(d) - 1 - int(loud[-1])
            else:
                quiet += len(d)
            if onset is not None and sum(len(c) for c in collected) >= RATE * (tone_bursts.BURST_MS - 5) // 1000:
                s = np.concatenate(collected)
                # The middle of the burst: past its ramp, before its end.
                mid = s[RATE // 500: RATE * (tone_bursts.BURST_MS - 5) // 1000]
                code, freq = tone_bursts.burst_code(mid)
                emit(event="burst", participant=who, sample=onset, code=code, freq=round(freq, 1), t_read=now)
                onset, collected = None, []
            if now >= next_clock:
                emit(event="clock", participant=who, sample=second_end, floor=second_floor)
                second_floor, next_clock = float("inf"), now + 1
            played = end
    finally:
        await stream.aclose()


async def read_flashes(track, who):
    stream = rtc.VideoStream(track)
    bright = False
    try:
        async for ev in stream:
            f = ev.frame
            if f.type != rtc.VideoBufferType.I420:
                f = f.convert(rtc.VideoBufferType.I420)
            y = np.frombuffer(f.data, dtype=np.uint8, count=f.width * f.height)
            luma = float(y[:: 7].mean())
            if luma > 128 and not bright:
                emit(event="flash", participant=who, t_read=time.monotonic(), timestamp_us=ev.timestamp_us,
                     luma=round(luma, 1))
            bright = luma > 128
    finally:
        await stream.aclose()


async def report_buffers(track, who, kind):
    """How long what this track played out or rendered had waited in its jitter buffer, from its own
    statistics, every quarter second."""
    last = None
    while True:
        await asyncio.sleep(0.25)
        try:
            stats = await track.get_stats()
        except Exception:  # noqa: BLE001 - not connected (yet or any more)
            continue
        for st in stats:
            if st.WhichOneof("stats") != "inbound_rtp":
                continue
            i = st.inbound_rtp.inbound
            now = (i.jitter_buffer_delay, i.jitter_buffer_emitted_count)
            if last and now[1] > last[1]:
                emit(event="buffered", participant=who, kind=kind, t=time.monotonic(),
                     delay=(now[0] - last[0]) / (now[1] - last[1]))
            last = now


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--flash", action="store_true", help="also find the flashes in every \"screen\" track")
    args = ap.parse_args()

    room = rtc.Room()
    tasks = []

    @room.on("track_subscribed")
    def on_track(track, publication, participant):
        who = participant.identity
        if publication.name == "screen-audio":
            tasks.append(asyncio.ensure_future(read_bursts(track, who)))
        elif publication.name == "screen" and args.flash:
            tasks.append(asyncio.ensure_future(read_flashes(track, who)))
        else:
            return
        kind = "video" if publication.kind == rtc.TrackKind.KIND_VIDEO else "audio"
        if args.flash:
            tasks.append(asyncio.ensure_future(report_buffers(track, who, kind)))
        emit(event="track", name=publication.name,
             kind=kind, participant=who,
             t=time.monotonic())

    if not await join(room, rtc.RoomOptions(auto_subscribe=True)):
        return 2
    return await stay_then_leave(room, tasks)


if __name__ == "__main__":
    run(main)
