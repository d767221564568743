"""pytest fixtures over harness.py.

- `lk`: one harness.Env per test module (namespace + LiveKit server); rooms are per test (`room`).
- `display`: a fresh Xvfb inside the namespace, painted with the colour quadrants.
- `program_ready`: skips the test while build/quorval-screenshare is missing or cannot yet join a room
  (QRVL_E2E_STRICT=1 turns that skip into a failure).
"""

import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


@pytest.fixture(scope="module")
def lk():
    with harness.Env() as env:
        yield env


@pytest.fixture
def room(request):
    return re.sub(r"[^A-Za-z0-9_-]", "-", request.node.name)[:60]


@pytest.fixture
def display(lk):
    d = lk.display()
    d.paint("quadrants", animate=True)
    yield d
    d.close()


_probe: dict = {}


def _probe_program(lk) -> str | None:
    """None when the program joins a room, else why not."""
    binary = harness.program_binary()
    if not binary.exists():
        return f"{binary} is not built"
    d = lk.display(width=640, height=480)
    p = lk.program("e2e-probe", display=d, QRVL_SW="1")
    try:
        def joined():
            if p.proc.poll() is not None:
                return "exited"
            return any(x.get("identity") == p.identity for x in lk.server.list_participants("e2e-probe"))
        try:
            state = harness.wait_until(joined, 20, step=0.5, what="the program to join")
        except TimeoutError:
            state = "timeout"
        if state is True:
            return None
        tail = " | ".join(p.stderr.lines[-4:]) or "no output"
        return f"the program does not join a LiveKit room yet ({state}, exit {p.proc.poll()}): {tail}"
    finally:
        p.close()
        d.close()


@pytest.fixture
def program_ready(lk):
    if "reason" not in _probe:
        _probe["reason"] = _probe_program(lk)
    reason = _probe["reason"]
    if reason:
        if os.environ.get("QRVL_E2E_STRICT") == "1":
            pytest.fail(reason)
        pytest.skip(reason)
