#!/usr/bin/env python3
"""What a still screen costs: the program shares a 1920x1080 Xvfb screen painted once (nothing moves)
for --seconds (60) with one SDK viewer watching, on the H.264 path and then on the VP8 path
(QRVL_SW=1). For each path it prints the program's CPU in % of one core, its resident memory at the
start and the end of the window, the frames the viewer decoded, and beside it, in the same window, a
peer that does the same job by itself: ffmpeg grabbing the screen (x11grab) and encoding at the
program's still-picture rate (--peer-fps) with libx264 ultrafast/zerolatency or libvpx realtime.
Passes or fails nothing. Needs root (network namespace), the LiveKit server and a built program
(QRVL_BINARY or build/quorval-screenshare); other QRVL_* variables pass through.

  flock /tmp/qrvl-bench.lock python3 bench/still_screen.py [--seconds 60] [--peer-fps 3] [--path h264|vp8]
"""

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402

WARM_UP_S = 5.0  # start-up (connection, encoder instance, the viewer's first key frame) left out


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid: int) -> float:
    m = re.search(r"^VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1)) / 1024 if m else 0.0


def peer_argv(display: str, path: str, fps: float, seconds: float) -> list[str]:
    # The settings of the program's own encoders (its VP8 full layer) where ffmpeg has them.
    codec = (["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "1"] if path == "h264" else
             ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "6", "-lag-in-frames", "0", "-b:v", "9M",
              "-minrate", "9M", "-maxrate", "9M", "-threads", "4", "-static-thresh", "300", "-qmax", "56",
              "-undershoot-pct", "50", "-overshoot-pct", "15"])
    return ["ffmpeg", "-nostdin", "-v", "fatal", "-f", "x11grab", "-draw_mouse", "0", "-framerate", f"{fps:g}",
            "-video_size", "1920x1080", "-i", display, "-t", f"{seconds:g}", *codec, "-f", "null", "-"]


def run_path(lk, path: str, seconds: float, peer_fps: float) -> None:
    d = lk.display()
    d.paint("quadrants", animate=False)
    room = lk.unique("still")
    viewer = lk.subscriber(room, save_every=3600)
    viewer.wait_joined()
    passed = {k: v for k, v in os.environ.items() if k.startswith("QRVL_") and k != "QRVL_BINARY"}
    p = lk.program(room, display=d, **{**passed, "QRVL_SW": "1" if path == "vp8" else "0"})
    try:
        try:
            viewer.wait_frame(timeout=15)
        except TimeoutError:
            print(f"{path}: the viewer got no picture within 15 s; measured all the same")
        time.sleep(WARM_UP_S)
        pid = p.proc.pid
        frames0, cpu0, rss0, t0 = len(viewer.frames()), cpu_seconds(pid), rss_mib(pid), time.monotonic()
        peer = lk.ns.popen(peer_argv(d.display, path, peer_fps, seconds), env={**os.environ, **d.env()},
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        samples = [rss0]
        while time.monotonic() < t0 + seconds:
            time.sleep(max(0.0, min(10.0, t0 + seconds - time.monotonic())))
            samples.append(rss_mib(pid))
        cpu1, rss1, t1, frames1 = cpu_seconds(pid), rss_mib(pid), time.monotonic(), len(viewer.frames())
        _, status, usage = os.wait4(peer.pid, 0)
        peer_err = peer.stderr.read().strip() if status else ""
        span = t1 - t0
        program = 100 * (cpu1 - cpu0) / span
        ffmpeg = 100 * (usage.ru_utime + usage.ru_stime) / seconds
        print(f"{path}: program {program:.2f} % of one core over {span:.0f} s; RSS {rss0:.1f} MiB at the start, "
              f"{rss1:.1f} MiB at the end ({rss1 - rss0:+.1f}); the viewer decoded {frames1 - frames0} frames "
              f"({(frames1 - frames0) / span:.2f}/s)")
        print(f"{path}: RSS every 10 s: {' '.join(f'{m:.1f}' for m in samples)} MiB")
        print(f"{path}: ffmpeg x11grab + {'libx264' if path == 'h264' else 'libvpx'} at {peer_fps:g} fps "
              f"{ffmpeg:.2f} % of one core{'; ' + peer_err[-200:] if peer_err else ''}")
        print(f"{path}: ratio program / ffmpeg {program / ffmpeg:.2f}" if ffmpeg > 0 else f"{path}: no peer figure")
    finally:
        p.stop(20)
        viewer.close()
        d.close()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--peer-fps", type=float, default=3.0, help="the program's still-picture rate")
    ap.add_argument("--path", choices=["h264", "vp8"], action="append")
    args = ap.parse_args()
    print(f"load before: {load()}")
    with harness.Env() as lk:
        for path in args.path or ["h264", "vp8"]:
            run_path(lk, path, args.seconds, args.peer_fps)
            print(f"load: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
