"""A still screen (painted once, nothing moving) against a real LiveKit server and SDK subscribers that
decode: a viewer who was in the room before the program and one who joins seconds later both get the
current picture soon, on both video paths, for a monitor and for a window."""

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
# Seconds to the first decoded picture: from the track's publication for a viewer who was there
# before, from the subscription for a late one. A late viewer's key-frame request is served by the next
# repeated frame on the VP8 path; the H.264 path needs one delta unit pushed to raise it, then the key frame.
EARLY_LIMIT = 1.0
LATE_LIMITS = {"vp8": 1.0, "h264": 1.5}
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


def first_picture(sub, since: float, limit: float, what: str):
    """The viewer's first decoded frame with the painted colours, within limit seconds of since. (On the
    VP8 path a viewer there from the start may first get the black frame the track begins with.)"""
    seen = []

    def painted(f):
        colours = harness.patch_colours(sub.load_rgba(f))
        seen.append((round(f.t - since, 3), f.width, f.height, colours))
        return all(want == got for want, got in colours)

    try:
        frame = sub.wait_frame(painted, saved=True, timeout=10)
    except TimeoutError as e:
        raise AssertionError(f"{what}: no frame showed the picture; frames seen: {seen}") from e
    wait = frame.t - since
    print(f"{what}: the picture at {frame.width}x{frame.height} after {wait:.3f} s")
    assert wait <= limit, f"{what}: the picture came {wait:.3f} s late (limit {limit} s); frames seen: {seen}"
    return frame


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
    first = first_picture(early, published[0], EARLY_LIMIT, "viewer before the program")
    assert (first.width, first.height) in (size, (size[0] // 2, size[1] // 2)), first
    early.close()

    # Nothing changes on the screen from here on.
    time.sleep(max(0.0, first.t + LATE_JOIN_S - time.monotonic()))
    late = lk.subscriber(room, "late", save_every=0)
    subscribed = late.wait_event(lambda e: e["event"] == "track" and e["name"] == "screen", 20,
                                 "the late viewer's subscription")["t"]
    first_picture(late, subscribed, LATE_LIMITS[path], "viewer who joined late")

    assert p.stop(20) == 0, p.stderr_text()
