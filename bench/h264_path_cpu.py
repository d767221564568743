#!/usr/bin/env python3
"""CPU seconds per frame of the whole program on the H.264 path at 1080p30, beside ffmpeg's x11grab +
libx264 (ultrafast, zerolatency) on the same animated display. Needs root (network namespace), the
LiveKit server and a built program (QRVL_BINARY or build/quorval-screenshare). Prints one line each
and the ratio. Usage: bench/h264_path_cpu.py [seconds]"""

import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def count_units(path: Path) -> int:
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "default=nw=1:nk=1", str(path)],
                         capture_output=True, text=True, timeout=300).stdout.strip()
    return int(out or 0)


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    with harness.Env() as lk, tempfile.TemporaryDirectory() as tmp:
        d = lk.display()
        d.paint("quadrants", animate=True)
        dump = Path(tmp) / "p.h264"
        p = lk.program("bench", display=d, QRVL_DUMP_H264=str(dump))
        harness.wait_until(lambda: any("аппаратное кодирование H.264 1920x1080" in l for l in p.stderr.lines), 30,
                           what="the encoder instance")
        time.sleep(2)
        size0, cpu0, t0 = dump.stat().st_size, cpu_seconds(p.proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = cpu_seconds(p.proc.pid), time.monotonic()
        data = dump.read_bytes()
        p.stop(20)
        part = Path(tmp) / "part.h264"
        # Frames encoded in the window: count the access units written in it (cut at a start code).
        cut = data.find(b"\x00\x00\x00\x01", size0)
        part.write_bytes(data[cut:] if cut >= 0 else b"")
        frames = count_units(part)
        program = (cpu1 - cpu0) / max(frames, 1)
        print(f"program: {cpu1 - cpu0:.2f} CPU s, {frames} frames in {t1 - t0:.1f} s, {program * 1000:.2f} ms/frame")

        ff = lk.ns.popen(["ffmpeg", "-nostdin", "-v", "error", "-stats", "-f", "x11grab", "-framerate", "30",
                          "-video_size", "1920x1080", "-i", d.display, "-t", str(seconds + 2), "-c:v", "libx264",
                          "-preset", "ultrafast", "-tune", "zerolatency", "-f", "null", "-"],
                         env={**os.environ, **d.env()}, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(ff.pid, 0)
        stats = ff.stderr.read()
        found = re.findall(r"frame=\s*(\d+)", stats)
        ff_frames = int(found[-1]) if found else 0
        ff_cpu = usage.ru_utime + usage.ru_stime
        ffmpeg = ff_cpu / max(ff_frames, 1)
        print(f"ffmpeg:  {ff_cpu:.2f} CPU s, {ff_frames} frames, {ffmpeg * 1000:.2f} ms/frame")
        print(f"ratio program / ffmpeg: {program / ffmpeg:.2f} (goal ≤ 0.8)")
        d.close()


if __name__ == "__main__":
    main()
