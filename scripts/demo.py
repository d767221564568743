"""The demo behind scripts/demo: a private network namespace with livekit-server and Xvfb showing
four colour quadrants and a moving square; the program shares that screen; a subscriber on the
official SDK decodes it, saves a frame as PNG and prints what it got. Everything is stopped after."""

import argparse
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=8, help="how long to share after the first frame")
    ap.add_argument("--png", default=str(REPO / "build" / "demo-frame.png"))
    args = ap.parse_args()

    binary = harness.program_binary()
    if not binary.exists():
        print(f"{binary} is missing: build it first", file=sys.stderr)
        return 1
    passed = {k: v for k, v in os.environ.items() if k.startswith("QRVL_") and k != "QRVL_BINARY"}
    room = "demo"
    with harness.Env() as env:
        print(f"livekit-server {env.server.url} in network namespace {env.ns.name}")
        display = env.display()
        display.paint("quadrants", animate=True)
        print(f"Xvfb {display.display}: red, green, blue and white quadrants, a black square moving")
        audio = passed.get("QRVL_AUDIO") == "1"
        pulse = None
        if audio:
            pulse = env.pulse()
            pulse.play_tone(1000, seconds=120, amplitude=0.5)
            print("PulseAudio: a 1000 Hz tone playing on a null sink")
        sub = env.subscriber(room, audio=audio)
        sub.wait_joined()
        prog = env.program(room, display=display, pulse=pulse,
                           on_stderr=lambda line: print(f"  program: {line}", flush=True), **passed)
        try:
            track = sub.wait_track("screen", timeout=30)
            print(f"subscriber: track {track.name!r} {track.mime_type} source={track.source} "
                  f"(3 = screen share) {track.width}x{track.height}")
            sub.wait_frame(saved=True, timeout=20)
        except (TimeoutError, RuntimeError) as e:
            print(f"no picture reached the subscriber: {e}", file=sys.stderr)
            print(f"program exit status: {prog.proc.poll()}", file=sys.stderr)
            return 1
        time.sleep(args.seconds)
        last = sub.wait_frame(saved=True, timeout=5, after=time.monotonic())
        rgba = sub.load_rgba(last)
        Path(args.png).parent.mkdir(parents=True, exist_ok=True)
        harness.write_png(Path(args.png), rgba)
        frames = sub.frames()
        print(f"subscriber: {len(frames)} frames, {sub.frame_rate():.1f} frames/s, "
              f"last frame {last.width}x{last.height}, saved as {args.png}")
        print("subscriber: quadrant colours " + ", ".join(
            f"{want}->{got}" for want, got in harness.patch_colours(rgba)))
        if audio:
            stats = sub.audio_stats()
            print("subscriber: " + (f"sound {stats[-1]['sample_rate']} Hz, RMS {stats[-1]['rms']:.3f} "
                                    f"(the tone is 0.354)" if stats else "no sound received"))
        rc = prog.stop(20)
        print(f"program exit status: {rc}")
        ok = rc == 0 and all(w == g for w, g in harness.patch_colours(rgba))
    print("demo: OK" if ok else "demo: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
