"""The H.264 path (x264 behind the encoder transform) against a real LiveKit server and the SDK subscriber."""

import subprocess
import time

import pytest

import harness

pytestmark = pytest.mark.usefixtures("program_ready")

P = harness.STATUS_PREFIX


def test_default_path_publishes_h264_in_bt709(lk, room, display, tmp_path):
    dump = tmp_path / "screen.h264"
    sub = lk.subscriber(room)
    sub.wait_joined()
    p = lk.program(room, display=display, QRVL_DUMP_H264=str(dump))

    video = sub.wait_track("screen", timeout=30)
    assert (video.kind, video.source, video.mime_type) == ("video", 3, "video/H264"), video
    frame = sub.wait_frame(lambda f: (f.width, f.height) == (1920, 1080), saved=True, timeout=30)
    colours = harness.patch_colours(sub.load_rgba(frame))
    assert all(want == got for want, got in colours), colours

    lines = p.stderr.lines
    assert P + "аппаратный H.264-кодировщик: x264 (software H.264)" in lines, p.stderr_text()
    assert P + "аппаратное кодирование H.264 1920x1080@30" in lines, p.stderr_text()
    assert P + "цветовая разметка SPS: BT.709" in lines, p.stderr_text()
    assert not any("аппаратного кодировщика нет" in line for line in lines), p.stderr_text()

    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=color_range,color_primaries,color_space,width,height", "-of", "default=nw=1",
                            str(dump)], capture_output=True, text=True, timeout=60).stdout
    for want in ("color_range=tv", "color_primaries=bt709", "color_space=bt709", "width=1920", "height=1080"):
        assert want in probe, probe

    # A height command rebuilds the instance at the new size.
    p.send("height 720")
    sub.wait_frame(lambda f: f.height == 720, timeout=20)
    harness.wait_until(lambda: P + "аппаратное кодирование H.264 1280x720@30" in p.stderr.lines, 10,
                       what="the 720-line instance")
    assert not any("сбой кодировщика" in line for line in p.stderr.lines), p.stderr_text()

    rc = p.stop(20)
    assert rc == 0, p.stderr_text()
