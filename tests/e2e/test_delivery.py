"""Every frame delivered: a screen whose every pixel changes at 30 Hz, each step's number painted in
a corner (xpaint.py --full --stamp), shared on both video paths; the subscriber reads the numbers
back from what it decodes. Counts only, at both ends: what the program sent in a 10 s window
against what the subscriber decoded of it. On the H.264 path the sent frames are the numbers in
its dump; on the VP8 path, which has no dump, the frames its streams put on the wire in the window
(rtp_count.py): what an encoder dropped under load was never sent."""

import subprocess
import time

import pytest

import harness
import stamp

pytestmark = pytest.mark.usefixtures("program_ready")

WINDOW_S = 10


def read_log(path):
    shown = {}
    for line in path.read_text().splitlines():
        number, t = line.split()
        shown.setdefault(int(number), float(t))
    return shown


def stamps_in_h264(path, height=270):
    """The numbers of every picture in an Annex B file, decoded by ffmpeg (grey, scaled down)."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-vf", f"scale=-2:{height},format=gray",
                          "-f", "rawvideo", "-"], capture_output=True, timeout=300).stdout
    width = 480 * height // 270
    size = width * height
    return [stamp.read(out[i:i + size], width, height) for i in range(0, len(out) - size + 1, size)]


def frames_on_the_wire(counter, t0, t1, full_size_only):
    """Frames sent in [t0, t1] by the program's video stream that the subscriber was on: the
    stream with the most bytes (the full layer), or any layer's when it saw the smaller one too."""
    by_ssrc = {}
    for f in counter.frames():
        if f["pt"] == VP8_PAYLOAD:
            by_ssrc.setdefault(f["ssrc"], []).append(f)
    if not by_ssrc:
        return 0
    counts = {ssrc: sum(1 for f in fs if t0 <= f["t"] <= t1) for ssrc, fs in by_ssrc.items()}
    if full_size_only:
        return counts[max(by_ssrc, key=lambda ssrc: by_ssrc[ssrc][-1]["bytes"])]
    return max(counts.values())


VP8_PAYLOAD = 96


@pytest.mark.parametrize("path", ["h264", "vp8"])
def test_subscriber_decodes_what_the_program_sent(lk, room, tmp_path, path):
    size = (1920, 1080)
    painted = tmp_path / "painted.log"
    dump = tmp_path / "sent.h264"
    display = lk.display(width=size[0], height=size[1])
    display.paint(hz=30, full=True, stamp=True, log=painted)
    sub = lk.subscriber(room, save_every=3600, stamps=True)
    sub.wait_joined()
    settings = {"QRVL_SW": "1"} if path == "vp8" else {"QRVL_DUMP_H264": str(dump)}
    counter = lk.rtp_counter() if path == "vp8" else None
    p = lk.program(room, display=display, **settings)
    sub.wait_track("screen", timeout=30)
    sub.wait_frame(lambda f: f.stamp is not None and (f.width, f.height) == size, timeout=30)
    time.sleep(2)  # past the start-up: first key frames, the bandwidth estimate's first steps

    shown = read_log(painted)
    first = max(shown) + 1
    time.sleep(WINDOW_S)
    shown = read_log(painted)
    last = max(shown)
    time.sleep(2)  # the window's last frames on their way
    rc = p.stop(20)
    assert rc == 0, p.stderr_text()
    window = set(range(first, last + 1))

    frames = [f for f in sub.frames() if f.stamp in window]
    decoded = {f.stamp for f in frames}
    if path == "h264":
        sent_stamps = {s for s in stamps_in_h264(dump) if s in window}
        sent, got = len(sent_stamps), len(decoded & sent_stamps)
        missing = sorted(sent_stamps - decoded)[:40]
    else:
        # The window's steps were on the screen from shown[first] to shown[last]; the frames made
        # of them left the program as long after as each took to capture and encode, so the wire
        # window of the same length holds as many frames, give or take the one at each edge.
        full_only = all((f.width, f.height) == size for f in frames)
        sent = frames_on_the_wire(counter, shown[first], shown[last], full_only)
        got = len(frames)
        missing = sorted(window - decoded)[:40]
    # The window is 300 steps; the program sends what its 30 fps pacing takes of them.
    assert sent >= len(window) // 5, (sent, len(window), p.stderr_text())
    assert got >= 0.95 * sent - (2 if path == "vp8" else 0), (
        f"{path}: decoded {got} of {sent} sent ({len(window)} painted); not decoded {missing}")
    assert not any("сбой кодировщика" in line for line in p.stderr.lines), p.stderr_text()
