"""The peers of a run: a subscriber and a publisher on the official Python SDK (subscriber.py,
publisher.py) and the program under test, each inside the namespace."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from e2e_base import HERE, REPO, _LineReader, _live, _stop_process
from e2e_net import NetNS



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
    stamp: int | None = None  # the frame number painted into it, for a subscriber with stamps on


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

    def stats(self) -> list[dict]:
        """The receiving side's counters (a subscriber made with stats_every)."""
        with self._cond:
            return [e for e in self.events if e["event"] == "stats"]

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
