"""The harness's own checks: server, tokens, display and subscriber work, with a publisher on the
official SDK in place of the program."""

import subprocess
import time

import numpy as np

import harness


def test_sdk_publisher_reaches_subscriber(lk, room):
    sub = lk.subscriber(room, audio=True)
    sub.wait_joined()
    pub = lk.publisher(room, width=1280, height=720, fps=15, audio=True)
    pub.wait_published()

    video = sub.wait_track("screen")
    assert (video.kind, video.source, video.mime_type) == ("video", 3, "video/VP8")
    frame = sub.wait_frame(lambda f: f.width == 1280 and f.height == 720, saved=True)
    colours = harness.patch_colours(sub.load_rgba(frame))
    assert all(want == got for want, got in colours), colours
    audio = sub.wait_track("screen-audio")
    assert (audio.kind, audio.source) == ("audio", 4)

    # A 440 Hz tone at half scale: RMS 0.354 in the subscriber's mono mix.
    stats = sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 15, "audible audio")
    assert stats["sample_rate"] == 48000 and 0.25 < stats["rms"] < 0.45, stats

    time.sleep(2)
    assert sub.frame_rate() > 5

    track = lk.server.find_track(room, pub_identity(lk, room), "screen")
    assert track["source"] == "SCREEN_SHARE" and track["mime_type"] == "video/VP8"
    assert track["simulcast"] and len(track["layers"]) >= 2, track["layers"]


def pub_identity(lk, room):
    for p in lk.server.list_participants(room):
        if p.get("is_publisher"):
            return p["identity"]
    raise AssertionError("no publisher in the room")


def test_no_subscribe_token_and_late_subscriber(lk, room):
    """A publisher whose token forbids subscribing still publishes; a subscriber that comes late gets
    a picture, from a key frame the server asks the publisher for. The server starts the subscriber
    on whichever layer brings a key frame first, the half-size one as often as not under load, and
    moves it up to the full size after."""
    pub = lk.publisher(room, width=640, height=480, fps=10, can_subscribe=False)
    pub.wait_published()
    time.sleep(3)
    sub = lk.subscriber(room)
    sub.wait_track("screen")
    first = sub.wait_frame(timeout=10)
    assert (first.width, first.height) in {(640, 480), (320, 240)}, first
    sub.wait_frame(lambda f: (f.width, f.height) == (640, 480), timeout=10)


def test_display_shows_the_known_picture(lk, display):
    """What xpaint.py put on the Xvfb screen, read back with ffmpeg's X11 grabber."""
    out = subprocess.run(
        lk.ns.argv(["ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", "1920x1080", "-i",
                    display.display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"]),
        capture_output=True, timeout=30, check=True).stdout
    img = np.frombuffer(out, dtype=np.uint8).reshape(1080, 1920, 4)
    colours = harness.patch_colours(img)
    assert all(want == got for want, got in colours), colours


def test_tokens_are_checked_by_the_server(lk, room):
    """A token signed with another secret is refused (the program's bad-token case relies on it)."""
    import urllib.error
    import urllib.request

    bad = harness.mint_token("x", room, secret="not-the-secret")

    def validate():
        try:
            with urllib.request.urlopen(urllib.request.Request(
                    f"{lk.server.http_url}/rtc/validate?protocol=17",
                    headers={"Authorization": f"Bearer {bad}"}), timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    status, body = lk.ns.call(validate)
    assert status == 401, (status, body)


def test_pulse_plays_into_its_monitor(lk):
    """The private sound server: a tone played on the default sink comes back on its monitor."""
    pulse = lk.pulse()
    pulse.play_tone(1000, seconds=20, amplitude=0.5)
    # The first data after connecting can be late on a null sink: record until the tone shows.
    def rms():
        s = pulse.record_monitor(1.0).astype(float) / 32768
        return (s ** 2).mean() ** 0.5 if len(s) else 0.0
    level = harness.wait_until(lambda: (lambda r: r > 0.2 and r)(rms()), 15, step=0,
                               what="the tone on the monitor")
    # A 0.5 sine is RMS 0.354; a window may start before the tone, so only the top is tight.
    assert 0.2 < level < 0.4, level
    pulse.close()
