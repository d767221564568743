"""Every frame delivered: a screen whose every pixel changes at 30 Hz, each step's number painted in
a corner (xpaint.py --full --stamp), shared on both video paths; the subscriber reads the numbers
back from what it decodes. Counts only, at both ends: what the program sent in a 10 s window
against what the subscriber decoded of it."""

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


@pytest.mark.parametrize("path", ["h264", "vp8"])
def test_subscriber_decodes_what_the_program_sent(lk, room, tmp_path, path):
    painted = tmp_path / "painted.log"
    dump = tmp_path / "sent.h264"
    display = lk.display()
    display.paint(hz=30, full=True, stamp=True, log=painted)
    sub = lk.subscriber(room, save_every=3600, stamps=True)
    sub.wait_joined()
    settings = {"QRVL_SW": "1"} if path == "vp8" else {"QRVL_DUMP_H264": str(dump)}
    p = lk.program(room, display=display, **settings)
    sub.wait_track("screen", timeout=30)
    sub.wait_frame(lambda f: f.stamp is not None and (f.width, f.height) == (1920, 1080), timeout=30)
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

    decoded = {f.stamp for f in sub.frames() if f.stamp in window}
    if path == "h264":
        sent = {s for s in stamps_in_h264(dump) if s in window}
    else:
        # No dump on this path: what was sent is known only by its numbers, from the first
        # decoded to the last; a frame lost anywhere after the screen leaves a gap.
        sent = set(range(min(decoded), max(decoded) + 1)) if decoded else set()
    # The window is 300 steps; the program sends what its 30 fps pacing takes of them.
    assert len(sent) >= len(window) // 5, (len(sent), len(window), p.stderr_text())
    lost = sorted(sent - decoded)
    assert len(decoded & sent) >= 0.95 * len(sent), (
        f"{path}: decoded {len(decoded & sent)} of {len(sent)} sent ({len(window)} painted); "
        f"missing {lost[:40]}")
    assert not any("сбой кодировщика" in line for line in p.stderr.lines), p.stderr_text()
