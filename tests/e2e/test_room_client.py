"""The room client alone, through its small test program publish_pattern (colour quadrants red,
green, blue, white clockwise from the top left, turning one step a second), against the real server
and the SDK subscriber."""

import re
import subprocess
import time

import pytest

import harness

PATTERN = harness.program_binary().parent / "tests" / "publish_pattern"

pytestmark = pytest.mark.skipif(not PATTERN.exists(), reason=f"{PATTERN} is not built")

CLOCKWISE = ["red", "green", "blue", "white"]
# Top left, top right, bottom right, bottom left.
CORNERS = [((0.0, 0.0, 0.5, 0.5), "tl"), ((0.5, 0.0, 1.0, 0.5), "tr"), ((0.5, 0.5, 1.0, 1.0), "br"),
           ((0.0, 0.5, 0.5, 1.0), "bl")]


def corner_colours(rgba):
    return [got for _, got in harness.patch_colours(rgba, CORNERS)]


def is_rotation(colours):
    return any(colours == CLOCKWISE[i:] + CLOCKWISE[:i] for i in range(4))


class Pattern:
    def __init__(self, lk, room, identity, *, can_subscribe=True, seconds=20, size="1280x720",
                 size2=None, fps=15, token=None):
        token = token or harness.mint_token(identity, room, can_subscribe=can_subscribe)
        env = {"PATH": "/usr/bin:/bin", "LK_URL": lk.server.url, "LK_TOKEN": token,
               "PATTERN_SECONDS": str(seconds), "PATTERN_SIZE": size, "PATTERN_FPS": str(fps)}
        if size2:
            env["PATTERN_SIZE2"] = size2
        self.proc = lk.ns.popen([str(PATTERN)], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = harness._LineReader(self.proc.stderr)

    def wait_exit(self, timeout):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.stderr.join()
        return rc

    def close(self):
        harness._stop_process(self.proc)


@pytest.fixture
def patterns():
    made = []
    yield lambda *a, **kw: made.append(Pattern(*a, **kw)) or made[-1]
    for p in made:
        p.close()


@pytest.mark.parametrize("can_subscribe", [True, False], ids=["subscribe", "no-subscribe"])
def test_pattern_reaches_the_subscriber(lk, room, patterns, can_subscribe):
    sub = lk.subscriber(room, save_every=0.5)
    sub.wait_joined()
    pat = patterns(lk, room, "pattern", can_subscribe=can_subscribe, seconds=10)

    video = sub.wait_track("screen", timeout=30)
    assert (video.mime_type, video.source) == ("video/VP8", 3)
    first = sub.wait_frame(lambda f: (f.width, f.height) == (1280, 720), saved=True, timeout=20)
    a = corner_colours(sub.load_rgba(first))
    assert is_rotation(a), a
    later = sub.wait_frame(saved=True, timeout=10, after=first.t + 1.2)
    b = corner_colours(sub.load_rgba(later))
    assert is_rotation(b) and b != a, (a, b)

    track = lk.server.find_track(room, "pattern", "screen")
    assert track["source"] == "SCREEN_SHARE" and track["mime_type"] == "video/VP8", track
    assert sorted(x.get("rid", "") for x in track["layers"]) == ["f", "q"], track["layers"]

    assert pat.wait_exit(30) == 0, pat.stderr.text()
    assert "closed" in pat.stderr.lines, pat.stderr.text()
    harness.wait_until(lambda: not any(p.get("identity") == "pattern"
                                       for p in lk.server.list_participants(room)),
                       10, step=0.3, what="the publisher to leave the room")


def test_bad_token_gives_the_servers_answer(lk, room, patterns):
    bad = harness.mint_token("pattern-bad", room, secret="not-the-secret")
    pat = patterns(lk, room, "pattern-bad", token=bad, seconds=5)
    assert pat.wait_exit(30) == 1, pat.stderr.text()
    err = pat.stderr.text()
    assert re.search(r"request error: 401 - \S", err), err
    assert bad not in err and bad.split(".")[2] not in err


def test_size_change_and_late_subscriber(lk, room, patterns):
    patterns(lk, room, "pattern-late", seconds=16, size="640x360", size2="960x540")
    harness.wait_until(lambda: lk.server.find_track(room, "pattern-late", "screen"), 20, step=0.3,
                       what="the track on the server")
    time.sleep(3)
    # A subscriber that comes late gets a picture within 2 s (the server asks for a key frame).
    sub = lk.subscriber(room)
    sub.wait_track("screen", timeout=15)
    subscribed = time.monotonic()
    frame = sub.wait_frame(timeout=10)
    assert (frame.width, frame.height) == (640, 360)
    assert frame.t - subscribed < 2.0
    # From half time on the picture is bigger.
    big = sub.wait_frame(lambda f: (f.width, f.height) == (960, 540), saved=True, timeout=15)
    assert is_rotation(corner_colours(sub.load_rgba(big)))
