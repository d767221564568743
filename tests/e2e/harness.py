"""End-to-end harness: a private network namespace with a LiveKit server, an Xvfb display, access
tokens, a subscriber and a publisher on the official Python SDK, and the program under test.

Everything runs inside a namespace made here (a veth pair with 10.77.0.1/24, no route out), so only
loopback and namespace addresses are ever contacted. Each run uses its own names, so parallel runs
do not clash; every object is cleaned up on close (and at interpreter exit). QRVL_E2E_KEEP=1 keeps
the work folder (server log, saved frames) of an Env for a look afterwards.
"""

from __future__ import annotations

import atexit
import base64
import ctypes
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent

API_KEY = "devkey"
API_SECRET = "secret"
NS_ADDR = "10.77.0.1"
WS_PORT = 7880


def wait_until(pred: Callable[[], object], timeout: float, step: float = 0.05, what: str = "condition"):
    """Polls pred until it returns something truthy; raises TimeoutError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(step)


# ---------------------------------------------------------------------------------------------
# Tokens


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint_token(identity: str, room: str, *, can_subscribe: bool = True, can_publish: bool = True,
               room_admin: bool = False, ttl: int = 3600, secret: str = API_SECRET,
               key: str = API_KEY, sources: Iterable[str] | None = None) -> str:
    """A LiveKit access token (JWT, HS256)."""
    now = int(time.time())
    video: dict = {"roomJoin": True, "room": room, "canPublish": can_publish,
                   "canSubscribe": can_subscribe}
    if room_admin:
        video["roomAdmin"] = True
    if sources is not None:
        video["canPublishSources"] = list(sources)
    claims = {"iss": key, "sub": identity, "name": identity, "nbf": now - 10, "exp": now + ttl,
              "video": video}
    head = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = _b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{_b64url(sig)}"


# ---------------------------------------------------------------------------------------------
# Processes


_live: list = []  # objects with close(), closed at exit in reverse order


def _close_all_at_exit() -> None:
    for obj in reversed(list(_live)):
        try:
            obj.close()
        except Exception:  # noqa: BLE001 - best effort at exit
            pass


atexit.register(_close_all_at_exit)


def _stop_process(proc: subprocess.Popen, term_timeout: float = 5.0) -> int:
    """SIGTERM, then SIGKILL; always reaps."""
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
            proc.wait(term_timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        except ProcessLookupError:
            pass
    return proc.returncode


class _LineReader:
    """Collects the lines of one pipe on a thread; lines can be waited for."""

    def __init__(self, stream, on_line: Callable[[str], None] | None = None):
        self.lines: list[str] = []
        self._cond = threading.Condition()
        self._eof = False
        self._on_line = on_line
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if self._on_line:
                self._on_line(line)
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_for(self, pred: Callable[[str], bool], timeout: float, start: int = 0) -> str | None:
        """The first line from index start that satisfies pred, or None at timeout or end of stream."""
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    return None
                self._cond.wait(left)

    def join(self, timeout: float = 5.0) -> None:
        self._thread.join(timeout)

    def text(self) -> str:
        with self._cond:
            return "\n".join(self.lines)


# ---------------------------------------------------------------------------------------------
# Network namespace


_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def _sweep_stale_namespaces() -> None:
    """Removes namespaces of earlier runs whose process is gone (a killed run cannot clean up)."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        m = re.fullmatch(r"qrvl-(\d+)-[0-9a-f]+", name)
        if m and not Path(f"/proc/{m.group(1)}").exists():
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)


class NetNS:
    """A network namespace with lo up and a veth pair (both ends inside), NS_ADDR on one end."""

    def __init__(self, addr: str = NS_ADDR):
        if os.geteuid() != 0:
            raise PermissionError("the end-to-end harness needs root (network namespaces)")
        _sweep_stale_namespaces()
        self.name = f"qrvl-{os.getpid()}-{secrets.token_hex(3)}"
        self.addr = addr
        self._closed = False

        def ip(*args):
            subprocess.run(["ip", *args], check=True, capture_output=True)

        ip("netns", "add", self.name)
        _live.append(self)
        try:
            ip("-n", self.name, "link", "set", "lo", "up")
            ip("-n", self.name, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1")
            ip("-n", self.name, "addr", "add", f"{addr}/24", "dev", "qv0")
            ip("-n", self.name, "link", "set", "qv0", "up")
            ip("-n", self.name, "link", "set", "qv1", "up")
        except Exception:
            self.close()
            raise

    def argv(self, argv: list[str]) -> list[str]:
        return ["ip", "netns", "exec", self.name, *argv]

    def popen(self, argv: list[str], **kw) -> subprocess.Popen:
        """Starts argv inside the namespace (ip netns exec execs it, so the pid is the program's)."""
        return subprocess.Popen(self.argv(argv), start_new_session=True, **kw)

    def call(self, fn: Callable[[], object], timeout: float = 30.0):
        """Runs fn on a fresh thread that has joined the namespace (its sockets live there)."""
        result: dict = {}

        def body():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                finally:
                    os.close(fd)
                result["value"] = fn()
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                result["error"] = e

        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join(timeout)
        if t.is_alive():
            raise TimeoutError("namespace call did not finish")
        if "error" in result:
            raise result["error"]
        return result.get("value")

    def port_open(self, port: int, addr: str | None = None) -> bool:
        def probe():
            try:
                with socket.create_connection((addr or self.addr, port), timeout=1):
                    return True
            except OSError:
                return False

        return self.call(probe)

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # Processes still inside would keep nothing alive (the namespace file goes), but kill them
        # so nothing outlives the run.
        r = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True)
        for pid in r.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)
        if self in _live:
            _live.remove(self)


# ---------------------------------------------------------------------------------------------
# LiveKit server


class LiveKitServer:
    def __init__(self, ns: NetNS, workdir: Path):
        self.ns = ns
        self.url = f"ws://{ns.addr}:{WS_PORT}"
        self.http_url = f"http://{ns.addr}:{WS_PORT}"
        self.config_path = workdir / "livekit.yaml"
        self.log_path = workdir / "livekit.log"
        a = ns.addr
        self.config_path.write_text(
            f"port: {WS_PORT}\n"
            f"bind_addresses: [\"{a}\"]\n"
            f"keys:\n  {API_KEY}: {API_SECRET}\n"
            "log_level: info\n"
            "rtc:\n"
            "  udp_port: 7882\n"
            "  tcp_port: 7881\n"
            "  use_external_ip: false\n"
            f"  node_ip: {a}\n"
            f"  ips:\n    includes: [\"{a}/32\"]\n"
            # A STUN server that does not exist: the server must not hand out public ones.
            f"  stun_servers: [\"{a}:3478\"]\n"
            "room:\n  empty_timeout: 300\n  departure_timeout: 20\n")
        binary = shutil.which("livekit-server")
        if not binary:
            raise FileNotFoundError("livekit-server not found: run scripts/setup")
        self._log = open(self.log_path, "wb")
        self.proc = ns.popen([binary, "--config", str(self.config_path)], stdin=subprocess.DEVNULL,
                             stdout=self._log, stderr=subprocess.STDOUT)
        _live.append(self)
        try:
            wait_until(lambda: self.proc.poll() is not None or ns.port_open(WS_PORT), 30,
                       step=0.2, what="livekit-server to listen")
            if self.proc.poll() is not None:
                raise RuntimeError(f"livekit-server exited: {self.log_tail()}")
        except Exception:
            self.close()
            raise

    def log_tail(self, n: int = 40) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-n:])
        except OSError:
            return ""

    def twirp(self, method: str, body: dict, timeout: float = 10.0) -> dict:
        """One room-service call (Twirp, JSON) with an admin token."""
        token = mint_token("e2e-admin", body.get("room", ""), room_admin=True)
        req = urllib.request.Request(
            f"{self.http_url}/twirp/livekit.RoomService/{method}", data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})

        def do():
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")

        return self.ns.call(do, timeout=timeout + 5)

    def list_participants(self, room: str) -> list[dict]:
        """What the server sees: participants with identity and tracks (name, type, source,
        mime_type, simulcast, width, height, layers)."""
        try:
            return self.twirp("ListParticipants", {"room": room}).get("participants", [])
        except urllib.error.HTTPError as e:
            if e.code == 404:  # the room does not exist (yet)
                return []
            raise

    def find_track(self, room: str, identity: str, name: str) -> dict | None:
        for p in self.list_participants(room):
            if p.get("identity") == identity:
                for t in p.get("tracks", []):
                    if t.get("name") == name:
                        return t
        return None

    def close(self) -> None:
        if self.proc.poll() is None:
            _stop_process(self.proc, term_timeout=5)
        self._log.close()
        if self in _live:
            _live.remove(self)


# ---------------------------------------------------------------------------------------------
# Display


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

    def paint(self, pattern: str = "quadrants", animate: bool = True) -> None:
        """Paints the root window (see xpaint.py for the patterns); keeps animating until close."""
        if self._painter:
            _stop_process(self._painter)
        argv = [sys.executable, str(HERE / "xpaint.py"), "--pattern", pattern]
        if animate:
            argv.append("--animate")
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
    "what the computer plays" can be made up by play_tone and captured from the sink's monitor."""

    SINK = "virt_out"

    def __init__(self, ns: NetNS, workdir: Path):
        self.ns = ns
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o700)
        pa = self.dir / "default.pa"
        pa.write_text("load-module module-native-protocol-unix auth-anonymous=1\n"
                      f"load-module module-null-sink sink_name={self.SINK} rate=48000 channels=2 "
                      "format=float32le\n"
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


# ---------------------------------------------------------------------------------------------
# Peers on the official SDK: subscriber.py and publisher.py, run inside the namespace


@dataclass
class TrackInfo:
    name: str
    kind: str
    source: int
    mime_type: str
    width: int
    height: int
    simulcasted: bool
    sid: str


@dataclass
class FrameInfo:
    track: str
    n: int
    width: int
    height: int
    timestamp_us: int
    t: float  # the subscriber's monotonic clock, seconds
    path: str | None = None  # a saved RGBA picture (.npy), when this frame was saved


class _Peer:
    script = ""

    def __init__(self, ns: NetNS, url: str, token: str, workdir: Path, args: list[str]):
        self.ns = ns
        self.events: list[dict] = []
        self._cond = threading.Condition()
        env = {**os.environ, "LK_URL": url, "LK_TOKEN": token, "PYTHONUNBUFFERED": "1"}
        self.proc = ns.popen([sys.executable, str(HERE / self.script), "--out", str(workdir), *args],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        _live.append(self)
        self._out = _LineReader(self.proc.stdout, self._on_line)
        self.stderr = _LineReader(self.proc.stderr)

    def _on_line(self, line: str) -> None:
        try:
            ev = json.loads(line)
        except ValueError:
            return
        with self._cond:
            self.events.append(ev)
            self._cond.notify_all()

    def wait_event(self, pred: Callable[[dict], bool], timeout: float, what: str = "event") -> dict:
        deadline = time.monotonic() + timeout
        i = 0
        with self._cond:
            while True:
                while i < len(self.events):
                    ev = self.events[i]
                    if ev.get("event") == "error":
                        raise RuntimeError(f"{self.script}: {ev.get('message')}")
                    if pred(ev):
                        return ev
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError(f"{self.script}: no {what} within {timeout:.0f} s "
                                       f"(exit {self.proc.poll()}); stderr:\n{self.stderr.text()[-3000:]}")
                self._cond.wait(min(left, 0.5))

    def wait_joined(self, timeout: float = 20.0) -> dict:
        return self.wait_event(lambda e: e["event"] == "joined", timeout, "join")

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(5)
            except (BrokenPipeError, OSError, subprocess.TimeoutExpired):
                pass
        _stop_process(self.proc)
        if self in _live:
            _live.remove(self)


class Subscriber(_Peer):
    """Joins, subscribes to "screen" and "screen-audio" and reports them (subscriber.py)."""

    script = "subscriber.py"

    def tracks(self) -> dict[str, TrackInfo]:
        with self._cond:
            evs = [e for e in self.events if e["event"] == "track"]
        return {e["name"]: TrackInfo(**{k: e[k] for k in TrackInfo.__dataclass_fields__}) for e in evs}

    def wait_track(self, name: str = "screen", timeout: float = 20.0) -> TrackInfo:
        self.wait_event(lambda e: e["event"] == "track" and e["name"] == name, timeout,
                        f"track {name!r}")
        return self.tracks()[name]

    def frames(self, track: str = "screen") -> list[FrameInfo]:
        with self._cond:
            evs = [e for e in self.events if e["event"] == "frame" and e["track"] == track]
        return [FrameInfo(**{k: e.get(k) for k in FrameInfo.__dataclass_fields__}) for e in evs]

    def wait_frame(self, pred: Callable[[FrameInfo], bool] = lambda f: True, timeout: float = 20.0,
                   track: str = "screen", saved: bool = False, after: float | None = None) -> FrameInfo:
        """The first frame satisfying pred (and saved as a picture, when saved is true; received
        after the subscriber's clock value after, when given)."""
        def match(e):
            if e["event"] != "frame" or e["track"] != track:
                return False
            f = FrameInfo(**{k: e.get(k) for k in FrameInfo.__dataclass_fields__})
            return (not saved or f.path) and (after is None or f.t >= after) and pred(f)

        e = self.wait_event(match, timeout, f"matching frame of {track!r}")
        return FrameInfo(**{k: e.get(k) for k in FrameInfo.__dataclass_fields__})

    def now(self) -> float:
        """The subscriber's clock (the same monotonic clock as FrameInfo.t)."""
        return time.monotonic()

    def frame_rate(self, track: str = "screen", window: float = 3.0) -> float:
        fr = self.frames(track)
        if len(fr) < 2:
            return 0.0
        last = fr[-1].t
        recent = [f for f in fr if f.t >= last - window]
        span = recent[-1].t - recent[0].t
        return (len(recent) - 1) / span if span > 0 else 0.0

    def audio_stats(self) -> list[dict]:
        with self._cond:
            return [e for e in self.events if e["event"] == "audio"]

    @staticmethod
    def load_rgba(frame: FrameInfo):
        import numpy as np

        return np.load(frame.path)


class Publisher(_Peer):
    """Publishes "screen" (and "screen-audio") from numpy frames (publisher.py)."""

    script = "publisher.py"

    def wait_published(self, timeout: float = 20.0) -> dict:
        return self.wait_event(lambda e: e["event"] == "published" and e["name"] == "screen", timeout,
                               "publication")


# ---------------------------------------------------------------------------------------------
# The program under test


def program_binary() -> Path:
    env = os.environ.get("QRVL_BINARY")
    return Path(env) if env else REPO / "build" / "quorval-screenshare"


STATUS_PREFIX = "[quorval-screenshare] "


class Program:
    """build/quorval-screenshare inside the namespace: stdin stays a pipe, stderr lines are kept."""

    def __init__(self, ns: NetNS, env: dict, binary: Path | None = None, extra_env: dict | None = None,
                 on_stderr: Callable[[str], None] | None = None):
        self.ns = ns
        self.binary = Path(binary or program_binary())
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", **env,
                **(extra_env or {})}
        self.env = full
        self.proc = ns.popen([str(self.binary)], env=full, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _live.append(self)
        self.stderr = _LineReader(self.proc.stderr, on_stderr)
        self.stdout = _LineReader(self.proc.stdout)

    def send(self, line: str) -> None:
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def close_stdin(self) -> None:
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def wait_line(self, needle: str, timeout: float = 20.0) -> str | None:
        return self.stderr.wait_for(lambda l: needle in l, timeout)

    def wait_exit(self, timeout: float = 20.0) -> int | None:
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.stderr.join()
        return rc

    def stop(self, timeout: float = 20.0) -> int | None:
        """Sends "stop" and waits for the exit; None when it did not exit in time."""
        if self.proc.poll() is None:
            try:
                self.send("stop")
            except (BrokenPipeError, OSError):
                pass
        return self.wait_exit(timeout)

    def stderr_text(self) -> str:
        return self.stderr.text()

    def close(self) -> None:
        if self.proc.poll() is None:
            _stop_process(self.proc)
        self.close_stdin()
        if self in _live:
            _live.remove(self)


# ---------------------------------------------------------------------------------------------
# One environment: namespace + server (+ displays, peers and programs made on demand)


class Env:
    """The whole fixture. Use as a context manager or call close()."""

    def __init__(self, workdir: Path | None = None):
        self._own_dir = workdir is None
        self.workdir = Path(workdir or tempfile.mkdtemp(prefix="qrvl-e2e-"))
        self._children: list = []
        self._n = 0
        self.ns = NetNS()
        try:
            self.server = LiveKitServer(self.ns, self.workdir)
        except Exception:
            self.ns.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def unique(self, prefix: str) -> str:
        self._n += 1
        return f"{prefix}-{self._n}"

    def subdir(self, name: str) -> Path:
        d = self.workdir / self.unique(name)
        d.mkdir(parents=True)
        return d

    def display(self, **kw) -> Display:
        d = Display(self.ns, **kw)
        self._children.append(d)
        return d

    def pulse(self) -> Pulse:
        p = Pulse(self.ns, self.workdir / self.unique("pulse"))
        self._children.append(p)
        return p

    def subscriber(self, room: str, identity: str | None = None, *, audio: bool = False,
                   save_every: float = 1.0) -> Subscriber:
        identity = identity or self.unique("sub")
        token = mint_token(identity, room, can_publish=False)
        args = ["--save-every", str(save_every)]
        if audio:
            args.append("--audio")
        s = Subscriber(self.ns, self.server.url, token, self.subdir(identity), args)
        self._children.append(s)
        return s

    def publisher(self, room: str, identity: str | None = None, *, width: int = 1280,
                  height: int = 720, fps: int = 15, audio: bool = False,
                  can_subscribe: bool = True) -> Publisher:
        identity = identity or self.unique("pub")
        token = mint_token(identity, room, can_subscribe=can_subscribe)
        args = ["--width", str(width), "--height", str(height), "--fps", str(fps)]
        if audio:
            args.append("--audio")
        p = Publisher(self.ns, self.server.url, token, self.subdir(identity), args)
        self._children.append(p)
        return p

    def program(self, room: str, identity: str | None = None, *, can_subscribe: bool = True,
                display: Display | None = None, pulse: Pulse | None = None, token: str | None = None,
                on_stderr: Callable[[str], None] | None = None, **env) -> Program:
        """Starts the program; env holds QRVL_* settings; on_stderr sees each stderr line."""
        identity = identity or self.unique("qrvl")
        tok = token if token is not None else mint_token(identity, room, can_subscribe=can_subscribe)
        e = {"LK_URL": self.server.url, "LK_TOKEN": tok}
        if display:
            e.update(display.env())
        if pulse:
            e.update(pulse.env())
        e.update({k: str(v) for k, v in env.items()})
        p = Program(self.ns, e, on_stderr=on_stderr)
        p.identity = identity
        self._children.append(p)
        return p

    def close(self) -> None:
        for c in reversed(self._children):
            try:
                c.close()
            except Exception:  # noqa: BLE001
                pass
        self._children.clear()
        self.server.close()
        self.ns.close()
        if self._own_dir and not os.environ.get("QRVL_E2E_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)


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
