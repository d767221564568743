"""The room client alone, through its small test program publish_pattern (a synthetic I420 pattern
that changes), against the real server and the SDK subscriber."""

import subprocess
import time

import numpy as np
import pytest

import harness

PATTERN = harness.program_binary().parent / "tests" / "publish_pattern"

pytestmark = pytest.mark.skipif(not PATTERN.exists(), reason=f"{PATTERN} is not built")


def start_pattern(lk, room, identity, *, can_subscribe=True, seconds=20, width=1280, height=720, token=None):
    token = token or harness.mint_token(identity, room, can_subscribe=can_subscribe)
    env = {"PATH": "/usr/bin:/bin", "LK_URL": lk.server.url, "LK_TOKEN": token,
           "PATTERN_SECONDS": str(seconds), "PATTERN_WIDTH": str(width), "PATTERN_HEIGHT": str(height)}
    return lk.ns.popen([str(PATTERN)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)


@pytest.mark.parametrize("can_subscribe", [True, False], ids=["subscribe", "no-subscribe"])
def test_pattern_reaches_the_subscriber(lk, room, can_subscribe):
    sub = lk.subscriber(room, save_every=0.5)
    sub.wait_joined()
    proc = start_pattern(lk, room, "pattern", can_subscribe=can_subscribe, seconds=12)
    try:
        video = sub.wait_track("screen", timeout=30)
        assert (video.mime_type, video.source) == ("video/VP8", 3)
        first = sub.wait_frame(lambda f: (f.width, f.height) == (1280, 720), saved=True, timeout=20)
        later = sub.wait_frame(lambda f: (f.width, f.height) == (1280, 720), saved=True, timeout=10,
                               after=first.t + 1.0)
        a, b = sub.load_rgba(first), sub.load_rgba(later)
        assert np.abs(a.astype(int) - b.astype(int)).mean() > 1, "the picture does not change"

        track = lk.server.find_track(room, "pattern", "screen")
        assert track["source"] == "SCREEN_SHARE" and track["mime_type"] == "video/VP8", track
        assert sorted(x.get("rid", "") for x in track["layers"]) == ["f", "q"], track["layers"]
        rc = proc.wait(30)
        assert rc == 0, proc.stderr.read().decode(errors="replace")
        # It left the room when it closed.
        harness.wait_until(lambda: not any(p.get("identity") == "pattern"
                                           for p in lk.server.list_participants(room)),
                           10, step=0.3, what="the publisher to leave")
    finally:
        harness._stop_process(proc)


def test_late_subscriber_gets_a_picture_within_2s(lk, room):
    proc = start_pattern(lk, room, "pattern-late", seconds=20, width=640, height=360)
    try:
        harness.wait_until(lambda: lk.server.find_track(room, "pattern-late", "screen"), 20, step=0.3,
                           what="the track on the server")
        time.sleep(4)
        sub = lk.subscriber(room)
        sub.wait_track("screen", timeout=15)
        subscribed = time.monotonic()
        frame = sub.wait_frame(timeout=10)
        assert (frame.width, frame.height) == (640, 360)
        assert frame.t - subscribed < 2.0
    finally:
        harness._stop_process(proc)
