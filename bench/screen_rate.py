"""Frame-rate bench of the whole video path: a private LiveKit server and Xvfb (tests/e2e/harness.py),
the screen repainted on every display frame (tests/e2e/xpaint.py --animate), the program sharing it, and an official-SDK
subscriber counting decoded frames. Prints the rate the subscriber saw and the machine's load; it
passes or fails nothing.

  python3 bench/screen_rate.py [--fps 30] [--sw] [--seconds 10] [--size 1920x1080] [--hz 60]
QRVL_BINARY names the program (default build/quorval-screenshare); other QRVL_* variables pass through.
Needs root (network namespace)."""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import harness  # noqa: E402


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--sw", action="store_true", help="force the software VP8 path (QRVL_SW=1)")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--hz", type=float, default=60, help="repaints per second")
    ap.add_argument("--quiet", action="store_true", help="do not echo the program's status lines")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    passed = {k: v for k, v in os.environ.items() if k.startswith("QRVL_") and k != "QRVL_BINARY"}
    passed["QRVL_FPS"] = str(args.fps)
    if args.sw:
        passed["QRVL_SW"] = "1"
    print(f"load before: {load()} ({os.cpu_count()} CPUs); binary {harness.program_binary()}")
    with harness.Env() as env:
        display = env.display(width=width, height=height)
        painter = env.ns.popen([sys.executable, str(HERE.parent / "tests" / "e2e" / "xpaint.py"), "--animate",
                                "--hz", str(args.hz)],
                               env={**os.environ, **display.env()}, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if not painter.stdout.readline().startswith(b"painted"):
                print("painter failed: " + painter.stderr.read().decode(errors="replace"), file=sys.stderr)
                return 1
            sub = env.subscriber("rate", save_every=3600)
            sub.wait_joined()
            echo = (lambda line: None) if args.quiet else (lambda line: print(f"  program: {line}", flush=True))
            prog = env.program("rate", display=display, on_stderr=echo, **passed)
            sub.wait_track("screen", timeout=30)
            sub.wait_frame(timeout=20)
            time.sleep(2)  # past the start-up (first key frames, bandwidth probing)
            t0 = sub.now()
            time.sleep(args.seconds)
            t1 = sub.now()
            frames = [f for f in sub.frames() if t0 <= f.t <= t1]
            sizes = sorted({(f.width, f.height) for f in frames})
            gaps = sorted(b.t - a.t for a, b in zip(frames, frames[1:]))
            rate = (len(frames) - 1) / (frames[-1].t - frames[0].t) if len(frames) > 1 else 0.0
            print(f"asked {args.fps} fps, screen {width}x{height} repainted at {args.hz:g} Hz, "
                  f"{'software VP8' if args.sw else 'default path'}")
            print(f"subscriber: {len(frames)} frames in {t1 - t0:.1f} s = {rate:.1f} frames/s, "
                  f"sizes {sizes}")
            if gaps:
                print(f"gaps ms: median {1000 * gaps[len(gaps) // 2]:.1f}, "
                      f"90% {1000 * gaps[int(len(gaps) * 0.9)]:.1f}, max {1000 * gaps[-1]:.1f}")
            print(f"load after: {load()}")
            prog.stop(20)
        finally:
            painter.terminate()
            try:
                painter.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                painter.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
