"""Pieces every part of the end-to-end harness uses: waiting, access tokens, child processes and
their output lines, and the list of objects closed at interpreter exit."""

from __future__ import annotations

import atexit
import base64
import hashlib
import hmac
import json
import signal
import subprocess
import threading
import time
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
