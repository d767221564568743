"""Media timing as a viewer meets it: the sound keeps its delay from the computer's speakers to a
subscriber, also after the program was held up, and a flash and a beep made together arrive together.

Times are the media's own: a burst's play time from the playback stream's latency (tone_bursts.py),
the time a subscriber plays it out on the stream's own play-out clock and the time it is to show a
video frame (burst_subscriber.py), so that a busy machine reading late does not show as delay.
"""

import os
import signal
import time

import pytest

import harness
import tone_bursts

pytestmark = pytest.mark.usefixtures("program_ready")

GOAL_S = 0.250  # the sound's delay, from the sink playing it to a subscriber playing it out
SYNC_S = 0.080  # a flash and a beep made together, at the subscriber


class BurstSubscriber(harness.Subscriber):
    script = "burst_subscriber.py"


def burst_subscriber(lk, room: str, flash: bool = False) -> BurstSubscriber:
    identity = lk.unique("burst-sub")
    token = harness.mint_token(identity, room, can_publish=False)
    s = BurstSubscriber(lk.ns, lk.server.url, token, lk.subdir(identity), ["--flash"] if flash else [])
    lk._children.append(s)
    return s


def hold(pid: int, seconds: float) -> tuple[float, float]:
    stopped = time.monotonic()
    os.kill(pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        os.kill(pid, signal.SIGCONT)
    return stopped, time.monotonic()


@pytest.mark.parametrize("path", ["h264", "vp8"])
def test_the_sound_keeps_its_delay_also_after_the_program_was_held_up(lk, room, tmp_path, path):
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=False)
    pulse = lk.pulse()
    log = tmp_path / "bursts.log"
    player = tone_bursts.start(lk.ns, pulse.env(), log)
    try:
        sub = burst_subscriber(lk, room)
        sub.wait_joined()
        p = lk.program(room, display=d, pulse=pulse, QRVL_AUDIO="1", **({"QRVL_SW": "1"} if path == "vp8" else {}))
        assert p.wait_line("[quorval-screenshare] системный звук опубликован", 30), p.stderr_text()
        first = sub.wait_event(lambda e: e["event"] == "burst" and e["code"] is not None, 30, "a burst")
        time.sleep(6)
        holds = [hold(p.proc.pid, 1)]
        time.sleep(5)
        holds.append(hold(p.proc.pid, 3))
        time.sleep(5)
        end = time.monotonic()
        time.sleep(1)  # the last bursts on their way
    finally:
        player.kill()
        player.wait()
    played = {k: v[0] for k, v in tone_bursts.read_log(log).items()}
    delays = tone_bursts.match_bursts(played, tone_bursts.heard_times(sub.events, p.identity))
    assert delays, sub.events[-20:]
    start = min(pt for _, pt, _ in delays) + 1  # the first second is the start's own
    assert start < first["t_read"] + 2

    def in_hold(t):  # played while the program stood still, or in the 2 s after
        return any(a <= t <= b + 2 for a, b in holds)

    counted = {k: pt for k, pt in played.items() if start <= pt <= end - 1 and not in_hold(pt)}
    heard = {k: dl for k, pt, dl in delays if k in counted}
    late = {k: round(dl, 3) for k, dl in heard.items() if dl > GOAL_S}
    assert not late, f"bursts heard later than {GOAL_S * 1000:.0f} ms: {late}; holds {holds}"
    # Sound is dropped only where it was late: every burst outside the hold-ups is heard.
    assert len(heard) >= len(counted) - 1, sorted(set(counted) - set(heard))
    # And past each hold-up the sound is there again: bursts played 2 s after the resume are heard.
    for _, resumed in holds:
        assert any(resumed + 2 <= played[k] <= resumed + 4 for k in heard), (resumed, sorted(heard))
    assert p.stop(20) == 0, p.stderr_text()


@pytest.mark.parametrize("path", ["h264", "vp8"])
def test_a_flash_and_a_beep_made_together_arrive_together(lk, room, tmp_path, path):
    d = lk.display(width=640, height=480)
    pulse = lk.pulse()
    log = tmp_path / "bursts.log"
    player = tone_bursts.start(lk.ns, {**pulse.env(), **d.env()}, log, flash=True)
    try:
        sub = burst_subscriber(lk, room, flash=True)
        sub.wait_joined()
        p = lk.program(room, display=d, pulse=pulse, QRVL_AUDIO="1", **({"QRVL_SW": "1"} if path == "vp8" else {}))
        assert p.wait_line("[quorval-screenshare] системный звук опубликован", 30), p.stderr_text()
        sub.wait_event(lambda e: e["event"] == "burst" and e["code"] is not None, 30, "a burst")
        sub.wait_event(lambda e: e["event"] == "flash", 30, "a flash")
        time.sleep(12)
    finally:
        player.kill()
        player.wait()
    # Arriving: played out or rendered, less what the subscriber's own jitter buffer held it (its
    # statistics), which grows on a busy machine. Sound later than the picture is positive; the first
    # pairs come while the jitter buffers settle.
    made = tone_bursts.read_log(log)
    offsets = [round(o, 3) for o in tone_bursts.av_offsets(sub.events, p.identity, made, arrival=True)]
    assert len(offsets) >= 10, offsets
    assert all(abs(o) <= SYNC_S for o in offsets[4:]), offsets
    assert p.stop(20) == 0, p.stderr_text()
