"""The program against a real LiveKit server, a real Xvfb screen and the SDK subscriber."""

import re
import signal
import time

import pytest

import harness

pytestmark = pytest.mark.usefixtures("program_ready")

STOPPED = "[quorval-screenshare] остановлено"


def assert_stops(p, how="stop"):
    if how == "stop":
        rc = p.stop(20)
    else:
        p.close_stdin()
        rc = p.wait_exit(20)
    assert rc == 0, f"exit {rc}; stderr:\n{p.stderr_text()}"
    assert STOPPED in p.stderr.lines, p.stderr_text()


def test_bad_token_exits_1_with_the_servers_answer(lk, room, display):
    token = harness.mint_token("qrvl-bad", room, secret="not-the-secret")
    p = lk.program(room, token=token, display=display, QRVL_SW="1")
    rc = p.wait_exit(30)
    err = p.stderr_text()
    assert rc == 1, f"exit {rc}; stderr:\n{err}"
    assert "Error: подключение к LiveKit не удалось" in p.stderr.lines, err
    assert re.search(r"request error: 401 - \S", err), err
    assert token not in err and token.split(".")[2] not in err


@pytest.mark.parametrize("can_subscribe", [True, False], ids=["subscribe", "no-subscribe"])
def test_software_path_publishes_the_screen(lk, room, display, can_subscribe):
    sub = lk.subscriber(room)
    sub.wait_joined()
    p = lk.program(room, display=display, can_subscribe=can_subscribe, QRVL_SW="1")

    video = sub.wait_track("screen", timeout=30)
    assert (video.kind, video.source, video.mime_type) == ("video", 3, "video/VP8")
    frame = sub.wait_frame(lambda f: (f.width, f.height) == (1920, 1080), saved=True, timeout=20)
    colours = harness.patch_colours(sub.load_rgba(frame))
    assert all(want == got for want, got in colours), colours

    track = lk.server.find_track(room, p.identity, "screen")
    assert track["type"] == "VIDEO" and track["source"] == "SCREEN_SHARE", track
    assert track["mime_type"] == "video/VP8" and track["simulcast"], track
    rids = sorted(layer.get("rid", "") for layer in track["layers"])
    assert rids == ["f", "q"], track["layers"]

    # The screen keeps changing, so frames keep coming.
    n = len(sub.frames())
    sub.wait_frame(lambda f: f.n > n + 5, timeout=10)

    assert_stops(p, "stop")
    # Closing leaves the room at once (no wait for the server's departure timeout).
    harness.wait_until(lambda: all(x.get("identity") != p.identity for x in lk.server.list_participants(room)),
                       10, step=0.3, what="the program to leave the room")


def _catches_sigint(pid: int) -> bool:
    with open(f"/proc/{pid}/status") as f:
        caught = next(line for line in f if line.startswith("SigCgt:"))
    return bool(int(caught.split()[1], 16) & (1 << (signal.SIGINT - 1)))


def test_ctrl_c_ends_the_run_and_leaves_the_room(lk, room, display):
    p = lk.program(room, display=display, QRVL_SW="1")
    harness.wait_until(lambda: lk.server.find_track(room, p.identity, "screen"), 30, step=0.3,
                       what="the track on the server")
    # Ctrl+C is listened for once the start-up is over; before that it has its default effect.
    harness.wait_until(lambda: p.proc.poll() is not None or _catches_sigint(p.proc.pid), 10,
                       what="the Ctrl+C listener")
    p.proc.send_signal(signal.SIGINT)
    rc = p.wait_exit(20)
    assert rc == 0, f"exit {rc}; stderr:\n{p.stderr_text()}"
    assert p.stderr.lines[-1] == STOPPED, p.stderr_text()
    harness.wait_until(lambda: all(x.get("identity") != p.identity for x in lk.server.list_participants(room)),
                       10, step=0.3, what="the program to leave the room")


def test_height_command_and_end_of_input(lk, room, display):
    sub = lk.subscriber(room)
    sub.wait_joined()
    p = lk.program(room, display=display, QRVL_SW="1")
    sub.wait_frame(lambda f: f.height == 1080, timeout=30)
    p.send("height 720")
    frame = sub.wait_frame(lambda f: f.height == 720, saved=True, timeout=15)
    assert frame.width == 1280
    colours = harness.patch_colours(sub.load_rgba(frame))
    assert all(want == got for want, got in colours), colours
    assert_stops(p, "eof")


def test_stays_in_the_room_past_70_seconds(lk, room):
    """A token that may subscribe makes the server wait for the program's subscriber connection; one
    that never comes gets the participant removed after a minute. A small, slow screen keeps it cheap."""
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=True)
    p = lk.program(room, display=d, can_subscribe=True, QRVL_SW="1", QRVL_FPS="5")
    harness.wait_until(lambda: lk.server.find_track(room, p.identity, "screen"), 30, step=0.5,
                       what="the track on the server")
    deadline = time.monotonic() + 72
    while time.monotonic() < deadline:
        assert p.proc.poll() is None, p.stderr_text()
        time.sleep(2)
    assert lk.server.find_track(room, p.identity, "screen"), lk.server.list_participants(room)

    # A subscriber that comes now gets a picture: the program makes key frames when asked, not on a
    # schedule, so its picture answers the server's request. The server starts the subscriber on
    # whichever layer brings a key frame first (the half-size one may, under load), then moves it
    # up to the full size.
    sub = lk.subscriber(room)
    sub.wait_track("screen", timeout=15)
    first = sub.wait_frame(timeout=10)
    assert (first.width, first.height) in {(640, 480), (320, 240)}, first
    sub.wait_frame(lambda f: (f.width, f.height) == (640, 480), timeout=10)
    assert_stops(p, "stop")


def test_system_sound_reaches_the_subscriber(lk, room):
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=False)
    pulse = lk.pulse()
    pulse.play_tone(1000, seconds=60, amplitude=0.5)
    sub = lk.subscriber(room, audio=True)
    sub.wait_joined()
    p = lk.program(room, display=d, pulse=pulse, QRVL_SW="1", QRVL_AUDIO="1", QRVL_FPS="5")
    line = p.wait_line("звук", 30)
    if line and "звук выключен:" in line and "не поддерживается" in line:
        pytest.skip(f"system audio is not built yet: {line}")
    assert line == "[quorval-screenshare] системный звук опубликован", p.stderr_text()
    audio = sub.wait_track("screen-audio", timeout=20)
    assert (audio.kind, audio.source) == ("audio", 4)
    stats = sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 20, "audible audio")
    assert stats["rms"] < 0.45, stats
    assert lk.server.find_track(room, p.identity, "screen-audio")["source"] == "SCREEN_SHARE_AUDIO"
    assert_stops(p, "stop")


def test_a_run_asks_no_router_to_open_ports(lk, room, display):
    """Neither of the program's connections (the publisher's, and the subscriber's that a token which
    may subscribe brings) searches the network for a UPnP router: nothing goes to the SSDP group."""
    lk.ns.count_sent("ssdp", "ip daddr 239.255.255.250 udp dport 1900")
    sub = lk.subscriber(room)
    sub.wait_joined()
    p = lk.program(room, display=display, can_subscribe=True, QRVL_SW="1")
    sub.wait_frame(timeout=30)
    # Both connections have gathered by now; a search would start with the gathering and repeat
    # within seconds.
    time.sleep(3)
    assert_stops(p, "stop")
    assert lk.ns.sent_packets("ssdp") == 0


def test_the_dump_path_reaches_the_terminal_escaped(lk, room, display):
    path = lk.workdir / "frame-\x1b[31m-\x07.png"
    p = lk.program(room, display=display, QRVL_SW="1", QRVL_DUMP_FRAME=str(path))
    line = p.wait_line("кадр сохранён", 30)
    shown = str(path).replace("\x1b", "\\u{1b}").replace("\x07", "\\u{7}")
    assert line == f"[quorval-screenshare] кадр сохранён: {shown}", p.stderr_text()
    assert path.exists()
    assert_stops(p, "stop")
    err = p.stderr_text()
    assert "\x1b" not in err and "\x07" not in err, err
