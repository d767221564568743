#!/usr/bin/env python3
"""The per-frame CPU kernels beside their peers, in one run of build/bench/convert_bench (one thread):
  the video processor's BGRA -> NV12 (the H.264 path's stand-in)  vs  libyuv ARGBToNV12
Prints microseconds a frame and the ratios. Usage: bench/cpu_kernels.py [convert_bench path] [repetitions]"""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "bench" / "convert_bench")
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    out = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
                          "--benchmark_report_aggregates_only=true",
                          "--benchmark_filter=VideoProcessorNV12|LibyuvARGBToNV12"],
                         capture_output=True, text=True, check=True).stdout
    median = {b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"]
              if b.get("aggregate_name") == "median"}
    with open("/proc/loadavg") as f:
        print(f"load: {' '.join(f.read().split()[:3])}")
    for name, t in sorted(median.items()):
        print(f"{name:45s} {t:9.1f} us")
    pairs = [("BM_VideoProcessorNV12/1920/1080", "BM_LibyuvARGBToNV12/1920/1080", "BGRA->NV12 1080p / libyuv"),
             ("BM_VideoProcessorNV12/3840/2160", "BM_LibyuvARGBToNV12/3840/2160", "BGRA->NV12 2160p / libyuv")]
    for ours, peer, label in pairs:
        if ours in median and peer in median:
            print(f"ratio {label}: {median[ours] / median[peer]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
