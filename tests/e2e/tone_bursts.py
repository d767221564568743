"""Timed tone bursts on the computer's sound output, and finding them again in what a subscriber heard.

As a script, inside the namespace with the sound server's environment:
  tone_bursts.py --log PATH [--period 0.5] [--seconds N] [--flash]
plays a burst of BURST_MS ms every --period seconds on the default sink and appends "k t" to --log for
each: its number (the first comes a second in) and the monotonic time, in seconds, at which the sink plays its first sample,
taken from the playback stream's own latency. Burst k is the tone FREQS[k % len(FREQS)], so that a
burst heard up to len(FREQS) periods late is still told apart. With --flash (and DISPLAY) the root
window turns white at the instant each burst is played and black again when it ends, and the log line
also carries the monotonic time the white was on the screen: "k t flash_t". Prints "playing" once the
first burst is written; runs until killed or --seconds have passed.

As a module: burst_code() tells a heard burst's number modulo len(FREQS) from its samples, and
match_bursts() pairs heard bursts with the played ones.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import math
import sys
import threading
import time

import xpaint

RATE = 48000
BURST_MS = 40
FREQS = [600.0 + 200.0 * i for i in range(16)]  # 200 Hz apart: a distorted burst is not read as the next


def burst_samples(k: int, amplitude: float = 0.5):
    import numpy as np

    n = RATE * BURST_MS // 1000
    t = np.arange(n) / RATE
    ramp = np.minimum(1.0, np.minimum(np.arange(n), n - 1 - np.arange(n)) / (RATE * 0.002))  # 2 ms edges
    return (np.sin(2 * math.pi * FREQS[k % len(FREQS)] * t) * ramp * amplitude * 32767).astype(np.int16)


def burst_code(samples, rate: int = RATE) -> tuple[int | None, float]:
    """(k % len(FREQS), dominant frequency) of the samples of one heard burst; None when it is no code."""
    import numpy as np

    d = np.asarray(samples, dtype=np.float64)
    if len(d) < rate // 100:
        return None, 0.0
    spectrum = np.abs(np.fft.rfft(d * np.hanning(len(d)), n=max(8192, len(d))))
    spectrum[: int(300 * len(spectrum) * 2 / rate)] = 0.0
    k = int(np.argmax(spectrum))
    if 0 < k < len(spectrum) - 1:
        a, b, c = spectrum[k - 1], spectrum[k], spectrum[k + 1]
        den = a - 2 * b + c
        k = k + (0.5 * (a - c) / den if den else 0.0)
    freq = k * rate / (2 * (len(spectrum) - 1))
    code = min(range(len(FREQS)), key=lambda i: abs(FREQS[i] - freq))
    return (code if abs(FREQS[code] - freq) < 50 else None), freq


def match_bursts(played: dict[int, float], heard: list[tuple[float, int]],
                 slack: float = 2.0) -> list[tuple[int, float, float]]:
    """[(k, played_t, delay)] for every heard (t, code): the latest burst of that code played before t,
    or up to slack after it (a player held up on a busy machine logs its bursts late)."""
    out = []
    for t, code in heard:
        ks = [k for k, pt in played.items() if k % len(FREQS) == code and pt <= t + slack]
        if ks:
            k = max(ks)
            out.append((k, played[k], t - played[k]))
    return out


def heard_times(events: list[dict], participant: str, window_s: float = 5.0) -> list[tuple[float, int]]:
    """[(t, code)] of the bursts burst_subscriber.py heard from participant, t on the monotonic clock:
    each burst's sample number on the stream's play-out clock, whose floor is the least one reported
    within window_s of it (the reads themselves may come late on a busy machine)."""
    clocks = [(e["sample"], e["floor"]) for e in events if e.get("event") == "clock" and e["participant"] == participant]
    out = []
    for e in events:
        if e.get("event") != "burst" or e["participant"] != participant or e["code"] is None:
            continue
        near = [f for smp, f in clocks if abs(smp - e["sample"]) <= window_s * RATE]
        t = e["t_read"] - (BURST_MS - 5) / 1000  # at the latest: the burst was read after so much of it
        if near:
            t = min(t, min(near) + e["sample"] / RATE)
        out.append((t, e["code"]))
    return out


def av_offsets(events: list[dict], participant: str, made: dict[int, tuple[float, ...]],
               arrival: bool = False) -> list[float]:
    """For each flash burst_subscriber.py saw from participant, in order: how much later than the
    picture the sound made with it reached the subscriber (seconds; negative: sooner), from the log of
    a --flash run (k: beep played, flash shown): played out against the video frame's render time, or
    with arrival, each less what the subscriber's jitter buffer held it by its own statistics."""
    heard = heard_times(events, participant)
    beeps = {k: (pt, d) for k, pt, d in match_bursts({k: v[0] for k, v in made.items()}, heard)}
    shown = sorted((v[1], k) for k, v in made.items() if len(v) > 1)
    held = {kind: [(e["t"], e["delay"]) for e in events if e.get("event") == "buffered" and
                   e["participant"] == participant and e["kind"] == kind] for kind in ("audio", "video")}

    def buffered(kind, t):  # the jitter buffer's delay reported last before t
        before = [d for bt, d in held[kind] if bt <= t]
        return before[-1] if before else None

    out = []
    for e in events:
        if e.get("event") != "flash" or e["participant"] != participant:
            continue
        seen = e["timestamp_us"] / 1e6
        # The flash is the latest one shown before; the time it was shown is logged just after it was,
        # a little late on a busy machine.
        before = [k for t, k in shown if t <= seen + 0.1]
        if not before or before[-1] not in beeps:
            continue
        k = before[-1]
        beep_played, beep_delay = beeps[k]
        offset = beep_delay - (seen - made[k][1])
        if arrival:
            a, v = buffered("audio", beep_played + beep_delay), buffered("video", seen)
            if a is None or v is None:
                continue
            offset -= a - v
        out.append(offset)
    return out


def start(ns, env: dict, log, flash: bool = False):
    """Runs this script inside the namespace ns with env (the sound server's, and DISPLAY for flash) until
    it is killed; returns once the first burst is on its way."""
    import os
    import subprocess

    argv = [sys.executable, os.path.abspath(__file__), "--log", str(log)] + (["--flash"] if flash else [])
    p = ns.popen(argv, env={**os.environ, **env}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    if not p.stdout.readline().startswith(b"playing"):
        p.kill()
        raise RuntimeError("tone_bursts.py failed: " + p.stderr.read().decode(errors="replace")[-2000:])
    return p


def read_log(path) -> dict[int, tuple[float, ...]]:
    out: dict[int, tuple[float, ...]] = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    out[int(parts[0])] = tuple(float(p) for p in parts[1:])
    except FileNotFoundError:
        pass
    return out


class _SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _BufferAttr(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


class Playback:
    """A PulseAudio playback stream on the default sink (libpulse-simple), S16 stereo at RATE."""

    def __init__(self, latency_ms: int = 20):
        self.lib = ctypes.CDLL(ctypes.util.find_library("pulse-simple") or "libpulse-simple.so.0")
        self.lib.pa_simple_new.restype = ctypes.c_void_p
        self.lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                           ctypes.c_char_p, ctypes.POINTER(_SampleSpec), ctypes.c_void_p,
                                           ctypes.POINTER(_BufferAttr), ctypes.POINTER(ctypes.c_int)]
        self.lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                             ctypes.POINTER(ctypes.c_int)]
        self.lib.pa_simple_get_latency.restype = ctypes.c_uint64
        self.lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        spec = _SampleSpec(3, RATE, 2)  # PA_SAMPLE_S16LE
        minus1 = 0xFFFFFFFF
        attr = _BufferAttr(minus1, RATE * 4 * latency_ms // 1000, minus1, minus1, minus1)
        err = ctypes.c_int(0)
        self.s = self.lib.pa_simple_new(None, b"tone-bursts", 1, None, b"bursts", ctypes.byref(spec), None,
                                        ctypes.byref(attr), ctypes.byref(err))
        if not self.s:
            raise RuntimeError(f"pa_simple_new failed ({err.value})")

    def write(self, stereo_s16) -> float:
        """Writes (blocks while the stream is full); returns the time its last sample will be played."""
        err = ctypes.c_int(0)
        data = stereo_s16.tobytes()
        if self.lib.pa_simple_write(self.s, data, len(data), ctypes.byref(err)) < 0:
            raise RuntimeError(f"pa_simple_write failed ({err.value})")
        latency = self.lib.pa_simple_get_latency(self.s, ctypes.byref(err))
        return time.monotonic() + latency / 1e6


class Flasher:
    """Paints the root window white or black (plain Xlib), at set instants, on a thread of its own."""

    def __init__(self):
        x = xpaint.load_xlib()
        self.x = x
        self.dpy = x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open display")
        scr = x.XDefaultScreen(self.dpy)
        self.root = x.XDefaultRootWindow(self.dpy)
        self.gc = x.XDefaultGC(self.dpy, scr)
        self.w, self.h = x.XDisplayWidth(self.dpy, scr), x.XDisplayHeight(self.dpy, scr)
        self.paint(False)
        self._cond = threading.Condition()
        self._due: list[tuple[float, int]] = []
        self.shown: dict[int, float] = {}
        threading.Thread(target=self._run, daemon=True).start()

    def paint(self, white: bool) -> float:
        self.x.XSetForeground(self.dpy, self.gc, 0xFFFFFF if white else 0)
        self.x.XFillRectangle(self.dpy, self.root, self.gc, 0, 0, self.w, self.h)
        self.x.XSync(self.dpy, 0)
        return time.monotonic()

    def at(self, t: float, k: int) -> None:
        with self._cond:
            self._due.append((t, k))
            self._cond.notify()

    def _run(self):
        while True:
            with self._cond:
                while not self._due:
                    self._cond.wait()
                t, k = self._due.pop(0)
            time.sleep(max(0.0, t - time.monotonic()))
            shown = self.paint(True)
            with self._cond:
                self.shown[k] = shown
                self._cond.notify_all()
            time.sleep(max(0.0, t + BURST_MS / 1000 - time.monotonic()))
            self.paint(False)

    def wait_shown(self, k: int, timeout: float = 2.0) -> float | None:
        with self._cond:
            self._cond.wait_for(lambda: k in self.shown, timeout)
            return self.shown.get(k)


def main() -> int:
    import numpy as np

    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--period", type=float, default=0.5)
    ap.add_argument("--seconds", type=float, default=3600)
    ap.add_argument("--flash", action="store_true")
    args = ap.parse_args()
    out = Playback()
    flasher = Flasher() if args.flash else None
    log = open(args.log, "a", buffering=1)
    block = RATE // 100  # 10 ms
    every = int(round(args.period * RATE))
    n_burst = RATE * BURST_MS // 1000
    bursts = [burst_samples(j) for j in range(len(FREQS))]
    pos = 0  # sample frames written
    pending: list[tuple[int, float]] = []  # (k, play time) waiting for their flash
    started = False
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        mono = np.zeros(block, dtype=np.int16)
        starts = []
        # The first burst a second in, once the stream plays steadily.
        for j in range(max(-(-RATE // every), (pos - n_burst) // every), (pos + block) // every + 1):
            s = j * every - pos
            if s + n_burst <= 0 or s >= block:
                continue
            lo, hi = max(0, s), min(block, s + n_burst)
            mono[lo:hi] = bursts[j % len(FREQS)][lo - s:hi - s]
            if s >= 0:
                starts.append((j, s))
        last_played = out.write(np.repeat(mono, 2))
        for j, start in starts:
            t = last_played - (block - start) / RATE
            if flasher:
                flasher.at(t, j)
                pending.append((j, t))
            else:
                log.write(f"{j} {t:.6f}\n")
        for j, t in list(pending):
            shown = flasher.shown.get(j) if flasher else None
            if shown is not None:
                log.write(f"{j} {t:.6f} {shown:.6f}\n")
                pending.remove((j, t))
        pos += block
        if not started:
            print("playing", flush=True)
            started = True
    return 0


if __name__ == "__main__":
    sys.exit(main())
