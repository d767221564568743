"""The whole video path beside its peers, in one run: a private LiveKit server and Xvfb
(tests/e2e/harness.py), a screen whose every pixel changes at --hz with each step's number painted
in a corner (tests/e2e/xpaint.py --full --stamp), the program sharing it and an official-SDK
subscriber decoding it and reading the numbers back (tests/e2e/stamp.py).

For the program it prints the frames the subscriber decodes a second, the holes between them, the
glass-to-glass latency (a step's time on the screen to its decoded frame at the subscriber, both on
the machine's monotonic clock) and the CPU per delivered frame. Then the peers on the same machine
in the same run:
  ffmpeg  x11grab + libx264 set up to do the program's job on the same changing screen: 4:2:0,
          Main profile with CABAC, constant bitrate at the program's rate with a five-frame buffer, a
          key frame every fps / 2 frames, the program's slice threads, at the size the program sends
          (frames encoded a second, CPU per frame); and, as a second line, x11grab + libx264
          -preset ultrafast -tune zerolatency with ffmpeg's own choices (4:4:4, CAVLC);
  sdk     the official Python SDK publishing I420 frames of the same picture (bench/sdk_publisher.py)
          as VP8 with simulcast at the program's bitrate; frames decoded, latency, CPU per frame.
and the ratios program / peer. For the program and the SDK peer it also prints the viewer's mean
quantizer per decoded frame (its decoder's qp_sum over frames_decoded; VP8: 0-127, lower is finer).
It passes or fails nothing.

  python3 bench/screen_rate.py [--sw] [--size 1920x1080] [--hz 30] [--fps 30] [--seconds 10]
                               [--height N] [--peer auto|ffmpeg|sdk|both|none]
                               [--binary NAME=PATH ...] [--dump] [--cabac]
--height N sets QRVL_HEIGHT and QRVL_MAX_HEIGHT to N (a 1440p share needs both). --binary runs each
named build in turn on the same screen (e.g. before=/tmp/old/quorval-screenshare after=build/...);
without it QRVL_BINARY or build/quorval-screenshare. --dump counts the H.264 units the program wrote
(QRVL_DUMP_H264). --cabac adds ffmpeg with CABAC on (the program's Main-profile streams carry it;
the ultrafast preset leaves it out). Other QRVL_* variables pass through. Needs root (network namespace).
--starts N starts each build N times afresh on both paths, H.264 and VP8 in turn on the same screen,
and prints each start's median glass-to-glass latency, the spread of the medians per path (largest
minus smallest) and the H.264 median of medians against the VP8 one; the peers are not run then.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
E2E = HERE.parent / "tests" / "e2e"
sys.path.insert(0, str(E2E))

import harness  # noqa: E402


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid: int) -> float:
    """User + system CPU of a process and its finished children, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def bitrate_for(height: int, fps: int) -> int:
    """The program's own bitrate rule, so that the SDK peer gets the same budget."""
    b = 2_500_000 if height <= 480 else 5_000_000 if height <= 720 else 9_000_000 if height <= 1080 else 16_000_000
    return b * 3 // 2 if fps >= 31 else b


def read_log(path: Path) -> dict[int, float]:
    out = {}
    if path.exists():
        for line in path.read_text().splitlines():
            parts = line.split()
            if len(parts) == 2:
                out.setdefault(int(parts[0]), float(parts[1]))
    return out


def pct(values: list[float], q: float) -> float:
    return sorted(values)[min(len(values) - 1, int(len(values) * q))]


class Window:
    """What a subscriber saw between t0 and t1 against the times each numbered step was shown."""

    def __init__(self, frames, t0: float, t1: float, shown: dict[int, float]):
        inside = [f for f in frames if t0 <= f.t <= t1]
        self.seconds = t1 - t0
        self.decoded = len(inside)
        self.rate = self.decoded / self.seconds if self.seconds > 0 else 0.0
        times = [f.t for f in inside]
        self.hole_ms = 1000 * max((b - a for a, b in zip(times, times[1:])), default=0.0)
        self.holes_over_100 = sum(1 for a, b in zip(times, times[1:]) if b - a > 0.1)
        seen: dict[int, float] = {}
        for f in inside:
            if f.stamp is not None and f.stamp not in seen:
                seen[f.stamp] = f.t
        self.unstamped = sum(1 for f in inside if f.stamp is None)
        self.latencies = [1000 * (t - shown[s]) for s, t in seen.items() if s in shown]
        # Steps shown while this window's frames were on their way: from the first to the last seen.
        self.missing = (max(seen) - min(seen) + 1 - len(seen)) if seen else 0
        self.sizes = sorted({(f.width, f.height) for f in inside})
        self.qp = None  # the decoder's mean quantizer, when the subscriber reports it

    def describe(self) -> str:
        s = (f"decoded {self.rate:.1f} frames/s ({self.decoded} in {self.seconds:.1f} s, sizes {self.sizes}); "
             f"largest hole {self.hole_ms:.0f} ms, {self.holes_over_100} over 100 ms; "
             f"step numbers missing {self.missing}")
        if self.latencies:
            s += (f"; glass to glass median {statistics.median(self.latencies):.0f} ms, "
                  f"p95 {pct(self.latencies, 0.95):.0f} ms, min {min(self.latencies):.0f} ms")
        if self.qp is not None:
            s += f"; mean quantizer {self.qp:.1f}"
        return s

    def median_latency(self) -> float:
        return statistics.median(self.latencies) if self.latencies else float("nan")


def mean_qp(stats: list[dict], t0: float, t1: float) -> float | None:
    """The decoder's mean quantizer per frame between t0 and t1 (VP8: 0-127), from the
    subscriber's counters, which come once a second."""
    before = [st for st in stats if st["t"] <= t0]
    upto = [st for st in stats if st["t"] <= t1]
    if not before or not upto:
        return None
    frames = upto[-1]["frames_decoded"] - before[-1]["frames_decoded"]
    return (upto[-1]["qp_sum"] - before[-1]["qp_sum"]) / frames if frames > 0 else None


def measure(sub, pid: int, seconds: float, shown_log: Path):
    t0, c0 = sub.now(), cpu_seconds(pid)
    time.sleep(seconds)
    t1, c1 = sub.now(), cpu_seconds(pid)
    time.sleep(1.2)  # frames of the window still on their way, and the counters' next report
    w = Window(sub.frames(), t0, t1, read_log(shown_log))
    w.qp = mean_qp(sub.stats(), t0, t1)
    return w, c1 - c0


def cpu_line(cpu: float, seconds: float, frames: int) -> str:
    return f"CPU {cpu / seconds:.2f} cores = {1000 * cpu / max(frames, 1):.1f} ms per delivered frame"


def run_program(env, display, name: str, binary: str, passed: dict, args, log: Path, tmp: Path) -> dict:
    sub = env.subscriber(f"prog-{name}", save_every=3600, stamps=True, stats_every=1)
    sub.wait_joined()
    extra = dict(passed)
    dump = tmp / f"{name}.h264"
    if args.dump and not args.sw:
        extra["QRVL_DUMP_H264"] = str(dump)
    old = os.environ.get("QRVL_BINARY")
    os.environ["QRVL_BINARY"] = binary
    try:
        prog = env.program(f"prog-{name}", display=display, **extra)
    finally:
        if old is None:
            os.environ.pop("QRVL_BINARY", None)
        else:
            os.environ["QRVL_BINARY"] = old
    sub.wait_track("screen", timeout=30)
    sub.wait_frame(lambda f: f.stamp is not None, timeout=30)
    time.sleep(2)  # past the start-up (first key frames, bandwidth probing)
    units0 = count_units(dump) if args.dump and not args.sw else 0
    w, cpu = measure(sub, prog.proc.pid, args.seconds, log)
    units = count_units(dump) - units0 if args.dump and not args.sw else None
    line = f"program {name}: {w.describe()}; {cpu_line(cpu, w.seconds, w.decoded)}"
    if units is not None:
        line += f"; H.264 units written {units}"
    print(line, flush=True)
    lines = [ln for ln in prog.stderr.lines if "кодирование" in ln or "VP8" in ln]
    if lines:
        print(f"  ({lines[-1].strip()})")
    prog.stop(20)
    sub.close()
    return {"window": w, "cpu_per_frame": cpu / max(w.decoded, 1)}


def count_units(path: Path) -> int:
    """Access units in an Annex B file: slices that start a picture (first_mb_in_slice 0)."""
    if not path.exists():
        return 0
    data = path.read_bytes()
    n = 0
    for m in re.finditer(rb"\x00\x00\x01([\x01\x05\x21\x25\x41\x45\x61\x65])", data):
        nxt = data[m.end():m.end() + 1]
        if nxt and nxt[0] & 0x80:  # ue(v) first_mb_in_slice == 0 starts with a 1 bit
            n += 1
    return n


def output_size(width: int, height: int, args) -> tuple[int, int]:
    """The program's picture size: the effective height (never above the screen, 0 counting as
    1080) with the width in proportion, both even."""
    cap = args.height if args.height else 1080
    if cap >= height:
        return width & ~1, height & ~1
    return max((cap * width // height) & ~1, 2), max(cap & ~1, 2)


def slice_threads(height: int) -> int:
    """x264 slice threads as the program opens the encoder (one per 270 rows, at most 8)."""
    return max(1, min(height // 270, max(1, min(os.cpu_count() or 1, 8))))


def wait_for_ffmpeg(ff) -> tuple[int, float, float]:
    """Waits for an ffmpeg run with -stats: the frames it encoded, its CPU seconds and the wall time."""
    t0 = time.monotonic()
    _, _, usage = os.wait4(ff.pid, 0)
    elapsed = time.monotonic() - t0
    found = re.findall(r"frame=\s*(\d+)", ff.stderr.read())
    return (int(found[-1]) if found else 0), usage.ru_utime + usage.ru_stime, elapsed


def run_ffmpeg_matched(env, display, args, width: int, height: int) -> dict:
    """ffmpeg doing the program's job: what the program asks of x264, from the same screen."""
    out_w, out_h = output_size(width, height, args)
    bitrate = bitrate_for(out_h, args.fps)
    key_every = max(args.fps // 2, 1)
    threads = slice_threads(out_h)
    buffer = bitrate * 5 // max(args.fps, 1)
    scale = ["-vf", f"scale={out_w}:{out_h}:flags=area"] if (out_w, out_h) != (width & ~1, height & ~1) else []
    x264 = f"cabac=1:threads={threads}:sliced-threads=1:slices={threads}:keyint={key_every}:min-keyint={key_every}"
    ff = env.ns.popen(["ffmpeg", "-nostdin", "-v", "error", "-stats", "-f", "x11grab", "-framerate", str(args.fps),
                       "-video_size", f"{width}x{height}", "-i", display.display, "-t", str(args.seconds + 2),
                       *scale, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                       "-tune", "zerolatency", "-profile:v", "main", "-b:v", str(bitrate), "-maxrate", str(bitrate),
                       "-bufsize", str(buffer), "-g", str(key_every), "-x264-params", x264, "-f", "null", "-"],
                      env={**os.environ, **display.env()}, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                      text=True)
    frames, cpu, elapsed = wait_for_ffmpeg(ff)
    print(f"ffmpeg matched (x11grab + libx264 4:2:0 Main CABAC, CBR {bitrate / 1e6:g} Mbit/s, buffer 5 frames, "
          f"key every {key_every}, {threads} slices, {out_w}x{out_h}): {frames / (args.seconds + 2):.1f} frames/s "
          f"encoded ({frames} in {args.seconds + 2:.0f} s of input, {elapsed:.1f} s wall); "
          f"CPU {cpu / elapsed:.2f} cores = {1000 * cpu / max(frames, 1):.1f} ms per frame", flush=True)
    return {"cpu_per_frame": cpu / max(frames, 1), "rate": frames / (args.seconds + 2)}


def run_ffmpeg(env, display, args, width: int, height: int, cabac: bool = False) -> dict:
    extra = ["-x264-params", "cabac=1"] if cabac else []
    ff = env.ns.popen(["ffmpeg", "-nostdin", "-v", "error", "-stats", "-f", "x11grab", "-framerate", str(args.fps),
                       "-video_size", f"{width}x{height}", "-i", display.display, "-t", str(args.seconds + 2),
                       "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", *extra, "-f", "null", "-"],
                      env={**os.environ, **display.env()}, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                      text=True)
    frames, cpu, elapsed = wait_for_ffmpeg(ff)
    print(f"ffmpeg x11grab + libx264 ultrafast zerolatency{' + CABAC' if cabac else ''}: {frames / (args.seconds + 2):.1f} frames/s encoded "
          f"({frames} in {args.seconds + 2:.0f} s of input, {elapsed:.1f} s wall); "
          f"CPU {cpu / elapsed:.2f} cores = {1000 * cpu / max(frames, 1):.1f} ms per frame", flush=True)
    return {"cpu_per_frame": cpu / max(frames, 1), "rate": frames / (args.seconds + 2)}


def run_sdk(env, args, width: int, height: int, tmp: Path) -> dict:
    log = tmp / "sdk.log"
    sub = env.subscriber("sdk", save_every=3600, stamps=True, stats_every=1)
    sub.wait_joined()
    token = harness.mint_token("sdk-pub", "sdk")
    bitrate = bitrate_for(height, args.fps)
    pub = env.ns.popen([sys.executable, str(HERE / "sdk_publisher.py"), "--out", str(tmp), "--width", str(width),
                        "--height", str(height), "--fps", str(args.fps), "--bitrate", str(bitrate),
                        "--log", str(log)],
                       env={**os.environ, "LK_URL": env.server.url, "LK_TOKEN": token},
                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sub.wait_track("screen", timeout=30)
        sub.wait_frame(lambda f: f.stamp is not None, timeout=30)
        time.sleep(2)
        w, cpu = measure(sub, pub.pid, args.seconds, log)
        print(f"sdk VP8 simulcast {bitrate / 1e6:g} Mbit/s, I420 {width}x{height}@{args.fps}: {w.describe()}; "
              f"{cpu_line(cpu, w.seconds, w.decoded)}", flush=True)
    finally:
        try:
            pub.stdin.close()
            pub.wait(15)
        except Exception:  # noqa: BLE001
            pub.kill()
        sub.close()
    return {"window": w, "cpu_per_frame": cpu / max(w.decoded, 1)}


def run_starts(env, display, binaries, passed, args, log: Path, tmp: Path) -> dict:
    """{(build, path): [median latency of each start]}, the starts of all builds and paths interleaved
    so that the machine's load falls on each alike."""
    medians: dict = {}
    for i in range(args.starts):
        for name, binary in binaries:
            for path in ("h264", "vp8"):
                env_path = {k: v for k, v in passed.items() if k != "QRVL_SW"}
                if path == "vp8":
                    env_path["QRVL_SW"] = "1"
                r = run_program(env, display, f"{name}-{path}-{i + 1}", binary, env_path, args, log, tmp)
                medians.setdefault((name, path), []).append(r["window"].median_latency())
        print(f"  load after start {i + 1}: {load()}", flush=True)
    return medians


def report_starts(medians: dict) -> None:
    summary = {}
    for (name, path), values in medians.items():
        ok = [v for v in values if v == v]  # a start without a stamped frame gives NaN
        if not ok:
            print(f"{name} {path}: no latency measured")
            continue
        summary[(name, path)] = statistics.median(ok)
        print(f"{name} {path}: medians over {len(ok)} starts " + " ".join(f"{v:.0f}" for v in values)
              + f" ms; median {statistics.median(ok):.0f} ms, spread {max(ok) - min(ok):.0f} ms "
              f"(min {min(ok):.0f}, max {max(ok):.0f})")
    for name in dict.fromkeys(n for n, _ in medians):
        if (name, "h264") in summary and (name, "vp8") in summary:
            h, v = summary[(name, "h264")], summary[(name, "vp8")]
            print(f"{name}: H.264 median of medians {h:.0f} ms against VP8 {v:.0f} ms: "
                  f"difference {h - v:+.0f} ms, ratio {h / v:.2f}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--sw", action="store_true", help="force the software VP8 path (QRVL_SW=1)")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--hz", type=float, default=30, help="screen changes per second")
    ap.add_argument("--height", type=int, help="QRVL_HEIGHT and QRVL_MAX_HEIGHT")
    ap.add_argument("--peer", default="auto", choices=["auto", "ffmpeg", "sdk", "both", "none"])
    ap.add_argument("--cabac", action="store_true",
                    help="also run ffmpeg with CABAC on, as the program's Main-profile streams have it")
    ap.add_argument("--binary", action="append", default=[], help="NAME=PATH, repeatable")
    ap.add_argument("--dump", action="store_true", help="count the H.264 units written")
    ap.add_argument("--starts", type=int, default=0,
                    help="start each build this often afresh on both paths; report the spread of the medians")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    peers = {"auto": ["sdk"] if args.sw else ["ffmpeg", "sdk"], "both": ["ffmpeg", "sdk"],
             "none": []}.get(args.peer, [args.peer])
    binaries = [b.split("=", 1) if "=" in b else [Path(b).parent.name, b] for b in args.binary]
    if not binaries:
        binaries = [["program", str(harness.program_binary())]]

    passed = {k: v for k, v in os.environ.items() if k.startswith("QRVL_") and k != "QRVL_BINARY"}
    passed["QRVL_FPS"] = str(args.fps)
    if args.sw:
        passed["QRVL_SW"] = "1"
    if args.height:
        passed["QRVL_HEIGHT"] = passed["QRVL_MAX_HEIGHT"] = str(args.height)
    print(f"load before: {load()} ({os.cpu_count()} CPUs)")
    print(f"screen {width}x{height} changing at {args.hz:g} Hz, asked {args.fps} fps, "
          f"{'software VP8' if args.sw else 'default path (H.264)'}, "
          + " ".join(f"{k}={v}" for k, v in sorted(passed.items())))
    results = {}
    with harness.Env() as env, tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        log = tmp / "painted.log"
        display = env.display(width=width, height=height)
        display.paint(hz=args.hz, full=True, stamp=True, log=log)
        if args.starts:
            report_starts(run_starts(env, display, binaries, passed, args, log, tmp))
            peers = []
            binaries = []
        for name, binary in binaries:
            results[name] = run_program(env, display, name, binary, passed, args, log, tmp)
        if "ffmpeg" in peers:
            results["ffmpeg-matched"] = run_ffmpeg_matched(env, display, args, width, height)
            results["ffmpeg"] = run_ffmpeg(env, display, args, width, height)
            if args.cabac:
                results["ffmpeg-cabac"] = run_ffmpeg(env, display, args, width, height, cabac=True)
        if "sdk" in peers:
            results["sdk"] = run_sdk(env, args, width, height, tmp)
    for name, _ in binaries:
        r = results[name]
        for peer in ("ffmpeg-matched", "ffmpeg", "ffmpeg-cabac"):
            if peer in results:
                print(f"ratio {name} / {peer}, CPU per frame: "
                      f"{r['cpu_per_frame'] / results[peer]['cpu_per_frame']:.2f}")
        if "sdk" in results:
            s = results["sdk"]
            print(f"ratio {name} / sdk, CPU per delivered frame: {r['cpu_per_frame'] / s['cpu_per_frame']:.2f}; "
                  f"frames decoded: {r['window'].rate / max(s['window'].rate, 1e-9):.2f}; "
                  f"median latency: {r['window'].median_latency() / s['window'].median_latency():.2f}")
            if r["window"].qp is not None and s["window"].qp is not None:
                print(f"mean quantizer {name} {r['window'].qp:.1f}, sdk {s['window'].qp:.1f} "
                      f"(the viewer's decoder; lower is finer)")
    print(f"load after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
