"""What the program captures: an Xvfb display painted by xpaint.py and a private PulseAudio server,
and how a decoded picture is checked against the painted one."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from e2e_base import HERE, _LineReader, _live, _stop_process, wait_until
from e2e_net import NetNS



class Display:
    """Xvfb inside the namespace (1920x1080x24 unless told), optionally painted by xpaint.py."""

    def __init__(self, ns: NetNS, width: int = 1920, height: int = 1080):
        self.ns = ns
        self.width, self.height = width, height
        rfd, wfd = os.pipe()
        self._log = tempfile.TemporaryFile()  # a file, not a pipe: nobody has to drain it
        try:
            self.proc = ns.popen(
                ["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{width}x{height}x24", "-noreset",
                 "-nolisten", "tcp"], pass_fds=(wfd,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=self._log)
        finally:
            os.close(wfd)
        _live.append(self)
        self._painter: subprocess.Popen | None = None
        try:
            with os.fdopen(rfd, "rb") as r:
                import select
                ready, _, _ = select.select([r], [], [], 20)
                number = r.readline().strip() if ready else b""
            if not number:
                self._log.seek(0)
                raise RuntimeError("Xvfb did not start: " + self._log.read().decode(errors="replace")[-2000:])
            self.display = f":{number.decode()}"
        except Exception:
            self.close()
            raise

    def env(self) -> dict:
        return {"DISPLAY": self.display}

    def paint(self, pattern: str = "quadrants", animate: bool = True, *, hz: float | None = None,
              full: bool = False, stamp: bool = False, log: Path | None = None) -> None:
        """Paints the root window (see xpaint.py for the patterns and the other options); keeps
        animating until close."""
        if self._painter:
            _stop_process(self._painter)
        argv = [sys.executable, str(HERE / "xpaint.py"), "--pattern", pattern]
        if animate:
            argv.append("--animate")
        if hz is not None:
            argv += ["--hz", str(hz)]
        if full:
            argv.append("--full")
        if stamp:
            argv.append("--stamp")
        if log is not None:
            argv += ["--log", str(log)]
        self._painter = self.ns.popen(argv, env={**os.environ, **self.env()},
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        line = self._painter.stdout.readline()
        if not line.startswith(b"painted"):
            raise RuntimeError("xpaint failed: " + self._painter.stderr.read().decode(errors="replace"))

    def close(self) -> None:
        if self._painter:
            _stop_process(self._painter)
        if self.proc.poll() is None:
            _stop_process(self.proc)
        self._log.close()
        if self in _live:
            _live.remove(self)


class Pulse:
    """A private PulseAudio daemon (inside the namespace) whose default sink is a null sink, so
    "what the computer plays" can be made up by play_tone and captured from the sink's monitor.
    The sink takes the sample format, rate and channel count of a sound card (format: PulseAudio's
    name, such as s16le, s24le, s32le or float32le; channel_map: its name, such as surround-51, or
    the server's default for that many channels)."""

    SINK = "virt_out"

    def __init__(self, ns: NetNS, workdir: Path, format: str = "float32le", rate: int = 48000,
                 channels: int = 2, channel_map: str | None = None):
        self.ns = ns
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o700)
        pa = self.dir / "default.pa"
        layout = f" channel_map={channel_map}" if channel_map else ""
        pa.write_text("load-module module-native-protocol-unix auth-anonymous=1\n"
                      f"load-module module-null-sink sink_name={self.SINK} rate={rate} channels={channels} "
                      f"format={format}{layout}\n"
                      f"set-default-sink {self.SINK}\n")
        self._env = {"XDG_RUNTIME_DIR": str(self.dir), "HOME": str(self.dir),
                     "PULSE_SERVER": f"unix:{self.dir}/pulse/native"}
        self._players: list[subprocess.Popen] = []
        self.proc = ns.popen(["pulseaudio", "-n", "-F", str(pa), "--daemonize=no", "--exit-idle-time=-1",
                              "--use-pid-file=no", "--log-target=stderr"],
                             env={**os.environ, **self._env}, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _live.append(self)
        self._log = _LineReader(self.proc.stderr)
        try:
            wait_until(lambda: self.proc.poll() is not None or subprocess.run(
                ["pactl", "info"], env={**os.environ, **self._env}, capture_output=True).returncode == 0,
                20, step=0.2, what="pulseaudio to start")
            if self.proc.poll() is not None:
                raise RuntimeError("pulseaudio exited: " + self._log.text()[-2000:])
        except Exception:
            self.close()
            raise

    def env(self) -> dict:
        return dict(self._env)

    def play_tone(self, freq: float = 1000.0, seconds: float = 60.0, amplitude: float = 0.5,
                  channels: int = 2) -> subprocess.Popen:
        """Plays a sine tone on the default sink (S16, 48 kHz) for seconds; stopped at close."""
        import math
        import wave

        import numpy as np

        path = self.dir / f"tone-{int(freq)}-{channels}.wav"
        n = int(48000 * seconds)
        s = (np.sin(2 * math.pi * freq * np.arange(n) / 48000) * amplitude * 32767).astype(np.int16)
        with wave.open(str(path), "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(np.repeat(s, channels).tobytes())
        p = self.ns.popen(["paplay", str(path)], env={**os.environ, **self._env},
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._players.append(p)
        return p

    def record_monitor(self, seconds: float = 1.0):
        """Mono S16 samples (numpy) recorded from the default sink's monitor."""
        import numpy as np

        r = subprocess.run(self.ns.argv(["timeout", str(seconds), "parec", f"--device={self.SINK}.monitor",
                                         "--raw", "--format=s16le", "--channels=1", "--rate=48000"]),
                           env={**os.environ, **self._env}, capture_output=True, timeout=seconds + 15)
        return np.frombuffer(r.stdout[: len(r.stdout) // 2 * 2], dtype=np.int16)

    def close(self) -> None:
        for p in self._players:
            _stop_process(p)
        if self.proc.poll() is None:
            _stop_process(self.proc)
        if self in _live:
            _live.remove(self)


# The known picture of xpaint.py's "quadrants" pattern: (x0, y0, x1, y1) as fractions of the
# screen, and the colour's name.
QUADRANTS = [((0.0, 0.0, 0.5, 0.5), "red"), ((0.5, 0.0, 1.0, 0.5), "green"),
             ((0.0, 0.5, 0.5, 1.0), "blue"), ((0.5, 0.5, 1.0, 1.0), "white")]


def classify_colour(rgb) -> str:
    """A coarse name for a decoded colour; tolerant of colour-matrix and range differences."""
    r, g, b = (int(v) for v in rgb[:3])
    hi, lo = 140, 90
    if r > hi and g > hi and b > hi:
        return "white"
    if r < 50 and g < 50 and b < 50:
        return "black"
    if r > hi and g < lo and b < lo:
        return "red"
    if g > hi and r < lo and b < lo:
        return "green"
    if b > hi and r < lo and g < lo:
        return "blue"
    return f"other({r},{g},{b})"


def patch_colours(rgba, layout=QUADRANTS) -> list[tuple[str, str]]:
    """For each patch of layout: (expected name, name of the mean colour of its inner half)."""
    import numpy as np

    h, w = rgba.shape[:2]
    out = []
    for (x0, y0, x1, y1), name in layout:
        cx0, cx1 = x0 + (x1 - x0) / 4, x1 - (x1 - x0) / 4
        cy0, cy1 = y0 + (y1 - y0) / 4, y1 - (y1 - y0) / 4
        region = rgba[int(cy0 * h):int(cy1 * h), int(cx0 * w):int(cx1 * w), :3]
        out.append((name, classify_colour(np.median(region.reshape(-1, 3), axis=0))))
    return out


def write_png(path: Path, rgba) -> None:
    """A PNG of an RGBA numpy array (no imaging library needed)."""
    import struct
    import zlib

    h, w = rgba.shape[:2]
    raw = b"".join(b"\x00" + rgba[y].tobytes() for y in range(h))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
