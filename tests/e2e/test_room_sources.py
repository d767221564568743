"""The room client's pre-encoded H.264 source and its audio source, through the small test programs
publish_encoded (x264 pictures of colour quadrants red, green, blue, white clockwise from the top
left, turning one step a second; a key frame only when the room asks) and publish_tone (a 1000 Hz
tone in 10 ms frames), against the real server and the SDK subscriber."""

import subprocess
import threading
import time

import pytest

import harness

TESTS = harness.program_binary().parent / "tests"
ENCODED = TESTS / "publish_encoded"
TONE = TESTS / "publish_tone"

needs_encoded = pytest.mark.skipif(not ENCODED.exists(), reason=f"{ENCODED} is not built")
needs_tone = pytest.mark.skipif(not TONE.exists(), reason=f"{TONE} is not built")

CLOCKWISE = ["red", "green", "blue", "white"]
CORNERS = [((0.0, 0.0, 0.5, 0.5), "tl"), ((0.5, 0.0, 1.0, 0.5), "tr"), ((0.5, 0.5, 1.0, 1.0), "br"),
           ((0.0, 0.5, 0.5, 1.0), "bl")]
MAX_BITRATE = 2_500_000


def corner_colours(rgba):
    return [got for _, got in harness.patch_colours(rgba, CORNERS)]


def is_rotation(colours):
    return any(colours == CLOCKWISE[i:] + CLOCKWISE[:i] for i in range(4))


class Publisher:
    """One of the test programs inside the namespace; its stderr lines are kept with the time
    (time.monotonic, the clock of the subscriber's frame times) at which each was read."""

    def __init__(self, lk, binary, room, identity, **env):
        token = harness.mint_token(identity, room)
        full = {"PATH": "/usr/bin:/bin", "LK_URL": lk.server.url, "LK_TOKEN": token,
                **{k: str(v) for k, v in env.items()}}
        self.identity = identity
        self.times: list[float] = []
        self._lock = threading.Lock()
        self.proc = lk.ns.popen([str(binary)], env=full, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = harness._LineReader(self.proc.stderr, self._stamp)

    def _stamp(self, _line):
        with self._lock:
            self.times.append(time.monotonic())

    def wait_line(self, pred, timeout, start=0):
        """(index, line, time read) of the first line from start that satisfies pred."""
        line = self.stderr.wait_for(pred, timeout, start)
        assert line is not None, f"no such line within {timeout} s:\n{self.stderr.text()}"
        i = self.stderr.lines.index(line, start)
        with self._lock:
            return i, line, self.times[i]

    def targets(self):
        return [int(l.split()[1]) for l in self.stderr.lines if l.startswith("target ")]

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
def publishers():
    made = []
    yield lambda *a, **kw: made.append(Publisher(*a, **kw)) or made[-1]
    for p in made:
        p.close()


def check_leaves(lk, room, pub):
    assert pub.wait_exit(30) == 0, pub.stderr.text()
    assert "closed" in pub.stderr.lines, pub.stderr.text()
    harness.wait_until(lambda: not any(p.get("identity") == pub.identity
                                       for p in lk.server.list_participants(room)),
                       10, step=0.3, what="the publisher to leave the room")


@needs_encoded
@pytest.mark.parametrize("profile", ["high", "baseline"])
def test_h264_reaches_the_subscriber(lk, room, publishers, profile):
    sub = lk.subscriber(room, save_every=0.5)
    sub.wait_joined()
    pub = publishers(lk, ENCODED, room, "encoded", ENCODED_SECONDS=10, ENCODED_SIZE="1280x720",
                     ENCODED_PROFILE=profile, ENCODED_BITRATE=MAX_BITRATE)

    video = sub.wait_track("screen", timeout=30)
    assert (video.mime_type, video.source, video.simulcasted) == ("video/H264", 3, False), video
    first = sub.wait_frame(lambda f: (f.width, f.height) == (1280, 720), saved=True, timeout=20)
    a = corner_colours(sub.load_rgba(first))
    assert is_rotation(a), a
    later = sub.wait_frame(saved=True, timeout=10, after=first.t + 1.2)
    b = corner_colours(sub.load_rgba(later))
    assert is_rotation(b) and b != a, (a, b)

    track = lk.server.find_track(room, "encoded", "screen")
    assert (track["type"], track["source"], track["mime_type"]) == ("VIDEO", "SCREEN_SHARE", "video/H264"), track
    assert not track.get("simulcast"), track
    assert len(track.get("layers", [])) <= 1, track

    check_leaves(lk, room, pub)
    # Our own estimate hands targets back, never above the published maximum.
    targets = pub.targets()
    assert targets, pub.stderr.text()
    assert all(0 < t <= MAX_BITRATE for t in targets), targets


@needs_encoded
def test_late_subscriber_gets_a_picture_after_the_key_frame(lk, room, publishers):
    # Only the first picture is a key frame on its own; a request is answered 1.5 s late, so a
    # picture before that key frame would have to come from delta frames alone.
    pub = publishers(lk, ENCODED, room, "encoded-late", ENCODED_SECONDS=25, ENCODED_SIZE="640x360",
                     ENCODED_KEY_DELAY_MS=1500)
    pub.wait_line(lambda l: l == "key frame", 20)
    harness.wait_until(lambda: lk.server.find_track(room, "encoded-late", "screen"), 20, step=0.3,
                       what="the track on the server")
    time.sleep(4)  # well past the start and any request made then
    start = len(pub.stderr.lines)

    sub = lk.subscriber(room)
    sub.wait_track("screen", timeout=15)
    i, _, t_request = pub.wait_line(lambda l: l == "key frame request", 10, start)
    assert "key frame" not in pub.stderr.lines[start:i], pub.stderr.lines[start:]
    _, _, t_key = pub.wait_line(lambda l: l == "key frame", 10, i + 1)
    frame = sub.wait_frame(saved=True, timeout=10)
    assert frame.t >= t_key - 0.1, (frame.t, t_key)
    assert t_key - t_request >= 1.0, (t_request, t_key)
    assert (frame.width, frame.height) == (640, 360)
    assert is_rotation(corner_colours(sub.load_rgba(frame)))
    # The stream goes on from there.
    sub.wait_frame(lambda f: f.n >= frame.n + 10, timeout=10)


@needs_encoded
def test_size_change_reaches_the_subscriber(lk, room, publishers):
    sub = lk.subscriber(room)
    sub.wait_joined()
    pub = publishers(lk, ENCODED, room, "encoded-size", ENCODED_SECONDS=14, ENCODED_SIZE="640x360",
                     ENCODED_SIZE2="960x540")
    sub.wait_track("screen", timeout=30)
    small = sub.wait_frame(lambda f: (f.width, f.height) == (640, 360), saved=True, timeout=20)
    assert is_rotation(corner_colours(sub.load_rgba(small)))
    big = sub.wait_frame(lambda f: (f.width, f.height) == (960, 540), saved=True, timeout=20)
    assert is_rotation(corner_colours(sub.load_rgba(big)))
    assert not [f for f in sub.frames() if f.n > big.n and (f.width, f.height) != (960, 540)]
    # The server learns the new size too.
    harness.wait_until(lambda: (lambda t: t and (t.get("width"), t.get("height")) == (960, 540))(
        lk.server.find_track(room, "encoded-size", "screen")), 10, step=0.3, what="the new size on the server")
    check_leaves(lk, room, pub)


class GapSubscriber(harness.Subscriber):
    script = "gap_subscriber.py"


def brief(windows):
    """What a failed check shows of report windows."""
    return [{k: round(w[k], 3) for k in ("t", "rms", "freq", "quiet_ms", "min_block", "concealed", "lost")}
            for w in windows]


def all_received(windows, i):
    """Whether window i holds only sound that arrived: the subscriber's jitter buffer made up nothing in it
    (its statistics, read at the end of each window, may count the start of a window in the window before).
    Made-up sound fades within tens of milliseconds; a loaded machine that holds a packet back long enough
    (the server, say, for 60 ms) makes a dip there although every packet of the tone came."""
    return windows[i]["concealed"] == 0 and (i == 0 or windows[i - 1]["concealed"] == 0)


@needs_tone
@pytest.mark.parametrize("rate,pacing", [(48000, "clock"), (44100, "queue")])
def test_tone_reaches_the_subscriber_without_gaps(lk, room, publishers, rate, pacing):
    identity = lk.unique("gap-sub")
    sub = GapSubscriber(lk.ns, lk.server.url, harness.mint_token(identity, room, can_publish=False),
                        lk.subdir(identity), ["--audio"])
    lk._children.append(sub)
    sub.wait_joined()
    pub = publishers(lk, TONE, room, "tone", TONE_SECONDS=14, TONE_RATE=rate, TONE_CHANNELS=2,
                     TONE_PACING=pacing)

    track = sub.wait_track("screen-audio", timeout=30)
    assert (track.kind, track.source, track.mime_type) == ("audio", 4, "audio/opus"), track
    audible = sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 20, "audible audio")
    # Whole windows after the first audible one until five of them hold only sound that arrived.
    windows = [audible]
    while sum(all_received(windows, i) for i in range(1, len(windows))) < 5 and len(windows) < 11:
        t = windows[-1]["t"]
        windows.append(sub.wait_event(lambda e, t=t: e["event"] == "audio" and e["t"] > t, 5, "audio"))
    judged = [w for i, w in enumerate(windows) if i and all_received(windows, i)]
    assert len(judged) == 5, brief(windows)
    for w in windows[1:]:
        assert abs(w["freq"] - 1000.0) <= 5.0, w
    for w in judged:
        assert w["quiet_ms"] < 1.0, w  # no run of silence
        assert w["min_block"] > 0.5, w  # no dip in any 10 ms
    assert windows[-1]["lost"] == 0, brief(windows)
    assert windows[-1]["samples"] - audible["samples"] >= 4.5 * 48000, brief(windows)

    listed = lk.server.find_track(room, "tone", "screen-audio")
    assert (listed["type"], listed["source"], listed["mime_type"]) == \
        ("AUDIO", "SCREEN_SHARE_AUDIO", "audio/opus"), listed

    check_leaves(lk, room, pub)
    ahead = int(next(l for l in pub.stderr.lines if l.startswith("ahead ")).split()[1])
    if pacing == "queue":
        # The queue filled up to its 1000 ms and held the feeder there.
        assert 500 <= ahead <= 1100, ahead


@needs_tone
def test_a_stalled_feeder_is_heard_as_silence_then_the_tone_again(lk, room, publishers):
    # The source plays silence while it has less than 10 ms; this also shows the gap check sees gaps.
    identity = lk.unique("gap-sub")
    sub = GapSubscriber(lk.ns, lk.server.url, harness.mint_token(identity, room, can_publish=False),
                        lk.subdir(identity), ["--audio"])
    lk._children.append(sub)
    sub.wait_joined()
    pub = publishers(lk, TONE, room, "tone-stall", TONE_SECONDS=12, TONE_PACING="clock", TONE_PAUSE_MS=400)
    sub.wait_track("screen-audio", timeout=30)
    audible = sub.wait_event(lambda e: e["event"] == "audio" and e["rms"] > 0.2, 20, "audible audio")
    gap = sub.wait_event(lambda e: e["event"] == "audio" and e["t"] > audible["t"] and e["quiet_ms"] >= 100,
                         15, "a gap")
    # The run of silence may span two windows; the first whole window after it that holds only sound
    # that arrived has the tone again.
    heard, after = [gap], None
    while after is None and len(heard) < 7:
        t = heard[-1]["t"]
        heard.append(sub.wait_event(lambda e, t=t: e["event"] == "audio" and e["t"] > t, 5, "audio"))
        if heard[-1]["quiet_ms"] < 1.0 and all_received(heard, len(heard) - 1):
            after = heard[-1]
    assert after, brief(heard)
    longest = max(e["quiet_ms"] for e in heard if e["t"] < after["t"])
    # 400 ms without sound less the feeder's 100 ms lead.
    assert 200 <= longest <= 450, longest
    assert abs(after["freq"] - 1000.0) <= 5.0 and after["min_block"] > 0.5, after
    assert "pause" in pub.stderr.lines
    check_leaves(lk, room, pub)
