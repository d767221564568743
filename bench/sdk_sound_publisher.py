"""The peer of bench/sound_delay.py: the official LiveKit Python SDK publishing what the computer plays.

Records the default sink's monitor with parec (10 ms fragments, S16 stereo at 48 kHz) and captures
every 10 ms on an rtc.AudioSource (1000 ms queue, as the program's) published as "screen-audio" with
the source screen-share audio. Needs the sound server's environment. Prints JSON lines like
tests/e2e/publisher.py (joined, published); ends on "quit" or end of input.
"""

import asyncio
import sys
from pathlib import Path

from livekit import rtc

E2E = Path(__file__).resolve().parent.parent / "tests" / "e2e"
sys.path.insert(0, str(E2E))
from sdk_peer import emit, join, run, stay_then_leave  # noqa: E402

RATE, CHANNELS = 48000, 2
FRAME_BYTES = RATE // 100 * CHANNELS * 2


async def pump(source):
    rec = await asyncio.create_subprocess_exec(
        "parec", "--device=@DEFAULT_MONITOR@", "--raw", "--format=s16le", f"--rate={RATE}",
        f"--channels={CHANNELS}", "--latency-msec=10", stdout=asyncio.subprocess.PIPE)
    try:
        while True:
            data = await rec.stdout.readexactly(FRAME_BYTES)
            await source.capture_frame(rtc.AudioFrame(data, RATE, CHANNELS, RATE // 100))
    finally:
        rec.kill()


async def main():
    room = rtc.Room()
    if not await join(room):
        return 2
    source = rtc.AudioSource(RATE, CHANNELS, queue_size_ms=1000)
    track = rtc.LocalAudioTrack.create_audio_track("screen-audio", source)
    pub = await room.local_participant.publish_track(
        track, rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE_AUDIO))
    task = asyncio.ensure_future(pump(source))
    emit(event="published", name="screen-audio", sid=pub.sid)
    return await stay_then_leave(room, [task])


if __name__ == "__main__":
    run(main)
