"""End-to-end harness: a private network namespace with a LiveKit server, an Xvfb display, access
tokens, a subscriber and a publisher on the official Python SDK, and the program under test.

Everything runs inside a namespace made here (a veth pair with 10.77.0.1/24, no route out), so only
loopback and namespace addresses are ever contacted. Each run uses its own names, so parallel runs
do not clash; every object is cleaned up on close (and at interpreter exit). QRVL_E2E_KEEP=1 keeps
the work folder (server log, saved frames) of an Env for a look afterwards.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path
from typing import Callable

from e2e_base import (API_KEY, API_SECRET, HERE, NS_ADDR, REPO, WS_PORT, _LineReader,  # noqa: F401
                      _stop_process, mint_token, wait_until)
from e2e_media import QUADRANTS, Display, Pulse, classify_colour, patch_colours, write_png  # noqa: F401
from e2e_net import LiveKitServer, NetNS, RtpCounter  # noqa: F401
from e2e_peers import (STATUS_PREFIX, FrameInfo, Program, Publisher, Subscriber, TrackInfo,  # noqa: F401
                       program_binary)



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

    def pulse(self, **sink) -> Pulse:
        p = Pulse(self.ns, self.workdir / self.unique("pulse"), **sink)
        self._children.append(p)
        return p

    def subscriber(self, room: str, identity: str | None = None, *, audio: bool = False,
                   save_every: float = 1.0, stamps: bool = False, stats_every: float = 0) -> Subscriber:
        identity = identity or self.unique("sub")
        token = mint_token(identity, room, can_publish=False)
        args = ["--save-every", str(save_every)]
        if audio:
            args.append("--audio")
        if stamps:
            args.append("--stamps")
        if stats_every:
            args += ["--stats-every", str(stats_every)]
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

    def rtp_counter(self) -> RtpCounter:
        """Counts the frames sent to the server from now on (needs root)."""
        c = RtpCounter(self.ns)
        self._children.append(c)
        return c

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
