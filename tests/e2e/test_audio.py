"""System sound of the program: a tone played on the computer is heard in the room."""

import os
import signal
import time

import pytest

import harness

pytestmark = pytest.mark.usefixtures("program_ready")


class ToneSubscriber(harness.Subscriber):
    script = "tone_subscriber.py"


def tone_subscriber(lk, room: str) -> ToneSubscriber:
    identity = lk.unique("tone-sub")
    token = harness.mint_token(identity, room, can_publish=False)
    s = ToneSubscriber(lk.ns, lk.server.url, token, lk.subdir(identity), ["--audio"])
    lk._children.append(s)
    return s


# One output device per path the sound takes: float at the Opus rate in stereo as it is; a 16-bit
# mono card at 44.1 kHz (converted, resampled, sent in mono); 24-bit 5.1 and a 32-bit card of 12
# channels at 44.1 kHz (folded into the stereo that is sent). The sound server hands every one over
# as float at the card's own rate and channel count.
@pytest.mark.parametrize("sink", [
    dict(format="float32le", rate=48000, channels=2),
    dict(format="s16le", rate=44100, channels=1, channel_map="mono"),
    dict(format="s24le", rate=48000, channels=6, channel_map="surround-51"),
    dict(format="s32le", rate=44100, channels=12),
], ids=lambda s: f"{s['format']}-{s['rate']}-{s['channels']}ch")
def test_a_1000_hz_tone_reaches_the_subscriber(lk, room, sink):
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=False)
    pulse = lk.pulse(**sink)
    pulse.play_tone(1000, seconds=60, amplitude=0.5)
    sub = tone_subscriber(lk, room)
    sub.wait_joined()
    p = lk.program(room, display=d, pulse=pulse, QRVL_SW="1", QRVL_AUDIO="1", QRVL_FPS="5")
    assert p.wait_line("[quorval-screenshare] системный звук опубликован", 30), p.stderr_text()
    track = sub.wait_track("screen-audio", timeout=20)
    assert (track.kind, track.source) == ("audio", 4)
    heard = sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 20, "audible audio")
    assert abs(heard["freq"] - 1000.0) <= 5.0, heard
    assert not [l for l in p.stderr.lines if "звук" in l and "опубликован" not in l], p.stderr_text()
    assert p.stop(20) == 0, p.stderr_text()


def test_without_a_sound_server_video_goes_on(lk, room):
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=True)
    sub = lk.subscriber(room)
    sub.wait_joined()
    p = lk.program(room, display=d, QRVL_SW="1", QRVL_AUDIO="1", QRVL_FPS="5",
                   PULSE_SERVER="unix:/nonexistent/pulse/native")
    assert p.wait_line("[quorval-screenshare] звук выключен: нет устройства вывода по умолчанию", 30), \
        p.stderr_text()
    sub.wait_track("screen", timeout=20)
    first = sub.wait_frame(timeout=15)
    sub.wait_frame(lambda f: f.n >= first.n + 5, timeout=15)
    assert "screen-audio" not in sub.tracks()
    assert p.stop(20) == 0, p.stderr_text()


def test_a_dying_sound_server_ends_audio_alone(lk, room):
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=True)
    pulse = lk.pulse()
    pulse.play_tone(1000, seconds=60, amplitude=0.5)
    sub = lk.subscriber(room, audio=True)
    sub.wait_joined()
    p = lk.program(room, display=d, pulse=pulse, QRVL_SW="1", QRVL_AUDIO="1", QRVL_FPS="5")
    assert p.wait_line("[quorval-screenshare] системный звук опубликован", 30), p.stderr_text()
    sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 20, "audible audio")
    pulse.proc.kill()
    line = p.wait_line("[quorval-screenshare] поток звука: ", 10)
    assert line, p.stderr_text()
    assert "Connection terminated" in line, line
    # Video goes on, and the room hears silence from then on.
    after = sub.now()
    sub.wait_frame(after=after + 3, timeout=20)
    assert p.proc.poll() is None, p.stderr_text()
    sub.wait_event(lambda e: e["event"] == "audio" and e["t"] > after + 1 and e["rms"] < 0.01, 10, "silence")
    assert sum("поток звука" in l for l in p.stderr.lines) == 1, p.stderr_text()
    assert p.stop(20) == 0, p.stderr_text()


def test_sound_comes_back_after_the_program_was_held_up(lk, room):
    # Every thread of the program stands still for longer than 5 s, the room source's consumer among
    # them; then the room hears the tone again and video goes on.
    d = lk.display(width=640, height=480)
    d.paint("quadrants", animate=True)
    pulse = lk.pulse()
    pulse.play_tone(1000, seconds=60, amplitude=0.5)
    sub = tone_subscriber(lk, room)
    sub.wait_joined()
    p = lk.program(room, display=d, pulse=pulse, QRVL_SW="1", QRVL_AUDIO="1", QRVL_FPS="5")
    assert p.wait_line("[quorval-screenshare] системный звук опубликован", 30), p.stderr_text()
    sub.wait_track("screen-audio", timeout=20)
    sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 20, "audible audio")
    os.kill(p.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(6)
    finally:
        os.kill(p.proc.pid, signal.SIGCONT)
    resumed = sub.now()
    heard = sub.wait_event(lambda e: e["event"] == "audio" and e["t"] > resumed + 1 and e["rms"] > 0.2, 20,
                           "audible audio after the hold-up")
    assert abs(heard["freq"] - 1000.0) <= 5.0, heard
    sub.wait_frame(after=resumed + 1, timeout=20)
    assert not [l for l in p.stderr.lines if "звук" in l and "опубликован" not in l], p.stderr_text()
    assert p.stop(20) == 0, p.stderr_text()
