"""subscriber.py whose audio reports also carry the dominant frequency of each report window:
  {"event": "audio", ..., "freq": Hz}
"""

import asyncio
import sys
import time

import numpy as np
from livekit import rtc

import subscriber


async def read_audio_with_tone(track, name, report_every=1.0):
    stream = rtc.AudioStream(track, sample_rate=48000, num_channels=1)
    window: list[np.ndarray] = []
    frames = 0
    last = time.monotonic()
    try:
        async for ev in stream:
            frames += 1
            window.append(np.frombuffer(ev.frame.data, dtype=np.int16).astype(np.float64))
            now = time.monotonic()
            if now - last >= report_every:
                d = np.concatenate(window) if window else np.zeros(0)
                rate = ev.frame.sample_rate
                freq = 0.0
                if len(d) >= 1024 and rate:
                    spectrum = np.abs(np.fft.rfft(d * np.hanning(len(d))))
                    spectrum[0] = 0.0
                    k = int(np.argmax(spectrum))
                    # Parabolic interpolation between bins for sub-bin accuracy.
                    if 0 < k < len(spectrum) - 1:
                        a, b, c = spectrum[k - 1], spectrum[k], spectrum[k + 1]
                        den = a - 2 * b + c
                        k = k + (0.5 * (a - c) / den if den else 0.0)
                    freq = k * rate / len(d)
                rms = float(np.sqrt(np.mean(d * d))) / 32768 if len(d) else 0.0
                subscriber.emit(event="audio", track=name, frames=frames, samples=len(d), sample_rate=rate,
                                num_channels=ev.frame.num_channels, rms=rms, freq=freq, t=now)
                window, last = [], now
    finally:
        await stream.aclose()


if __name__ == "__main__":
    subscriber.read_audio = read_audio_with_tone
    sys.exit(asyncio.run(subscriber.main()))
