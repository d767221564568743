"""A still screen (painted once, nothing moving) against a real LiveKit server and SDK subscribers that
decode: a viewer who was in the room before the program and one who joins seconds later both get the
current picture, on both video paths, for a monitor and for a window. Counts only (how long each
takes is the machine's): what comes before the picture, and that the unchanged picture comes again."""

import os
import re
import subprocess
import sys
import time

import pytest

import harness

pytestmark = pytest.mark.usefixtures("program_ready")

PUBLISHED = harness.STATUS_PREFIX + "видео опубликовано"
LATE_JOIN_S = 4.0  # how long after the first viewer's picture the second one joins
# A still picture is sent again a few times a second; that is what serves a late viewer's key-frame
# request. The first viewer must get it again, unchanged, this many times before the late one joins
# (a count: how soon they come is the machine's).
AGAIN = 6
MIME = {"vp8": "video/VP8", "h264": "video/H264"}
WINDOW = (960, 540, 200, 120)  # width, height, x, y


def open_window(display) -> tuple[subprocess.Popen, int]:
    """A top-level window showing the colour quadrants, never repainted by its client."""
    w, h, x, y = WINDOW
    proc = display.ns.popen([sys.executable, str(harness.HERE / "xpaint.py"), "--window", f"{w}x{h}+{x}+{y}"],
                            env={**os.environ, **display.env()}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    m = re.fullmatch(r"painted (0x[0-9a-f]+)\n", line)
    if not m:
        harness._stop_process(proc)
        raise RuntimeError("xpaint --window failed: " + line + proc.stderr.read().decode(errors="replace"))
    return proc, int(m.group(1), 16)


@pytest.fixture
def still(lk, request):
    """(display, settings of what to share, picture size) for a still monitor or window."""
    d = lk.display()
    d.paint("quadrants", animate=False)
    window = None
    try:
        if request.param == "monitor":
            yield d, {}, (1920, 1080)
        else:
            window, wid = open_window(d)
            yield d, {"QRVL_KIND": "window", "QRVL_ID": str(wid)}, WINDOW[:2]
    finally:
        if window:
            harness._stop_process(window)
        d.close()


def first_picture(sub, what: str):
    """The viewer's first decoded frame with the painted colours, and the colours of every frame it
    decoded up to that one."""
    seen = []

    def painted(f):
        colours = harness.patch_colours(sub.load_rgba(f))
        seen.append((f.n, f.width, f.height, [got for _, got in colours]))
        return all(want == got for want, got in colours)

    try:
        frame = sub.wait_frame(painted, saved=True, timeout=20)
    except TimeoutError as e:
        raise AssertionError(f"{what}: no frame showed the picture; frames seen: {seen}") from e
    return frame, seen


@pytest.mark.parametrize("still", ["monitor", "window"], indirect=True)
@pytest.mark.parametrize("path", ["h264", "vp8"])
def test_every_viewer_gets_the_still_picture(lk, room, still, path):
    display, share, size = still
    early = lk.subscriber(room, "early", save_every=0)  # every frame, each is checked
    early.wait_joined()
    published = []
    on_stderr = lambda line: line == PUBLISHED and published.append(time.monotonic())  # noqa: E731
    env = {**share, **({"QRVL_SW": "1"} if path == "vp8" else {})}
    p = lk.program(room, display=display, on_stderr=on_stderr, **env)

    assert early.wait_track("screen", timeout=30).mime_type == MIME[path]
    assert published, p.stderr_text()
    first, seen = first_picture(early, "viewer before the program")
    assert (first.width, first.height) in (size, (size[0] // 2, size[1] // 2)), first
    # On the VP8 path the track begins with a black frame (one per layer); nothing else comes first.
    assert all(set(colours) == {"black"} for *_, colours in seen[:-1]), seen

    # Nothing changes on the screen from here on: what the first viewer gets is the picture again.
    time.sleep(max(0.0, first.t + LATE_JOIN_S - time.monotonic()))
    try:
        early.wait_frame(lambda f: f.n >= first.n + AGAIN, saved=True, timeout=20)
    except TimeoutError as e:
        got = len([f for f in early.frames() if f.n > first.n])
        raise AssertionError(f"the still picture came again {got} times, not {AGAIN}") from e
    again = [f for f in early.frames() if f.n > first.n]
    for f in again:
        colours = harness.patch_colours(early.load_rgba(f))
        assert all(want == got for want, got in colours), (f, colours)
    early.close()

    late = lk.subscriber(room, "late", save_every=0)
    late.wait_event(lambda e: e["event"] == "track" and e["name"] == "screen", 20, "the late viewer's subscription")
    _, seen = first_picture(late, "viewer who joined late")
    assert len(seen) == 1, f"the late viewer's first frames were not the picture: {seen}"

    assert p.stop(20) == 0, p.stderr_text()
