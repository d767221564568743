"""subscriber.py whose audio reports describe each window of --window seconds of "screen-audio" as
heard (mono, 48 kHz): its dominant frequency and any break in the sound.
  {"event": "audio", "track", "frames", "samples", "sample_rate", "num_channels", "rms", "peak",
   "freq": Hz, "quiet_ms": longest run of near-silent samples ending in this window (runs carry over
   from the window before), "min_block": quietest 10 ms block's RMS over the window's median block RMS,
   "concealed": samples the subscriber's jitter buffer made up in this window because packets came late or
   not at all (from the receiver's statistics, read at the end of each window), "lost": packets lost so far,
   "t"}
"""

import asyncio
import sys
import time

import numpy as np
from livekit import rtc

import subscriber

QUIET = 0.02 * 32768  # |sample| below this counts as silence


def dominant_frequency(d: np.ndarray, rate: int) -> float:
    if len(d) < 1024 or not rate:
        return 0.0
    spectrum = np.abs(np.fft.rfft(d * np.hanning(len(d))))
    spectrum[0] = 0.0
    k = float(np.argmax(spectrum))
    i = int(k)
    if 0 < i < len(spectrum) - 1:  # parabolic interpolation between bins
        a, b, c = spectrum[i - 1], spectrum[i], spectrum[i + 1]
        den = a - 2 * b + c
        k = i + (0.5 * (a - c) / den if den else 0.0)
    return k * rate / len(d)


def quiet_runs(quiet: np.ndarray, carry: int) -> tuple[int, int]:
    """(longest run of quiet samples, the run from before included; the run still open at the end)."""
    if quiet.all():
        carry += len(quiet)
        return carry, carry
    loud = np.flatnonzero(~quiet)
    longest = carry + int(loud[0])
    if len(loud) > 1:
        longest = max(longest, int((np.diff(loud) - 1).max()))
    tail = len(quiet) - 1 - int(loud[-1])
    return max(longest, tail), tail


async def receiver_stats(track) -> tuple[int, int]:
    """(samples concealed, packets lost) of the track's inbound stream so far."""
    for s in await track.get_stats():
        if s.HasField("inbound_rtp"):
            return int(s.inbound_rtp.inbound.concealed_samples), int(s.inbound_rtp.received.packets_lost)
    return 0, 0


async def read_audio_with_gaps(track, name, report_every=1.0):
    stream = rtc.AudioStream(track, sample_rate=48000, num_channels=1)
    window: list[np.ndarray] = []
    frames = samples = 0
    carry = 0
    concealed_before = 0
    last = time.monotonic()
    try:
        async for ev in stream:
            data = np.frombuffer(ev.frame.data, dtype=np.int16).astype(np.float64)
            frames += 1
            samples += len(data)
            window.append(data)
            now = time.monotonic()
            if now - last < report_every:
                continue
            d = np.concatenate(window)
            rate = ev.frame.sample_rate
            longest, carry = quiet_runs(np.abs(d) < QUIET, carry)
            block = max(1, rate // 100)
            nb = len(d) // block
            min_block = 0.0
            if nb:
                rms = np.sqrt(np.mean(d[:nb * block].reshape(nb, block) ** 2, axis=1))
                med = float(np.median(rms))
                min_block = float(rms.min()) / med if med > 0 else 0.0
            concealed, lost = await receiver_stats(track)
            subscriber.emit(event="audio", track=name, frames=frames, samples=samples, sample_rate=rate,
                            num_channels=ev.frame.num_channels,
                            rms=float(np.sqrt(np.mean(d * d))) / 32768 if len(d) else 0.0,
                            peak=float(np.abs(d).max()) / 32768 if len(d) else 0.0,
                            freq=dominant_frequency(d, rate), quiet_ms=1000.0 * longest / rate if rate else 0.0,
                            min_block=min_block, concealed=concealed - concealed_before, lost=lost, t=now)
            concealed_before = concealed
            window, last = [], now
    finally:
        await stream.aclose()


if __name__ == "__main__":
    subscriber.read_audio = read_audio_with_gaps
    sys.exit(asyncio.run(subscriber.main()))
