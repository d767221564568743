"""What a viewer gets over a bad link: the program shares a screen whose every pixel changes at --hz,
each step's number painted in a corner (tests/e2e/xpaint.py --full --stamp), into a private LiveKit server
(tests/e2e/harness.py); an official-SDK subscriber reads the numbers back. After a clean stretch the
media reaching the server is impaired with nftables (random loss or a bandwidth cap), then the
impairment is lifted. Prints per stretch: frames decoded against frames painted, the rate, the
longest run of missing frame numbers, what the program offered the link, the retransmissions it
sent, the key-frame requests and key frames the server and the viewer counted, and how soon the
picture recovered. It passes or fails nothing.

  python3 bench/lossy_link.py [--sw] [--loss 3 | --cap 3000] [--seconds 15] [--after 10]
                              [--rtx on|off|both] [--binary PATH ...] [--size 1920x1080] [--hz 30]
                              [--log FILE]
--rtx off drops every retransmission on the way to the server (the same link without RTX); both
runs each binary both ways. Several --binary runs them one after the other in the same call (e.g.
before and after a change). QRVL_* variables pass through. Needs root (network namespace)."""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import harness  # noqa: E402
import stamp  # noqa: E402


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def stretch(frames, t0, t1, hz) -> str:
    c = stamp.Count(frames, t0, t1)
    if c.decoded < 2:
        return f"{c.decoded} frames decoded in {c.seconds:.0f} s"
    return (f"decoded {c.decoded} of {c.painted} painted ({100 * c.decoded / c.painted:.0f} %), "
            f"{c.rate:.1f} fps, longest gap {c.gap} frames ({1000 * c.gap / hz:.0f} ms), "
            f"longest pause {1000 * c.pause_s:.0f} ms")


def recovery(frames, t_end, t_last, want) -> str:
    t = t_end
    while t + 1 <= t_last:
        if stamp.Count(frames, t, t + 1).decoded >= want:
            return f"{t + 1 - t_end:.2f} s"
        t += 0.1
    return f"not within {t_last - t_end:.0f} s"


def counter_sum(metrics: dict, name: str) -> dict[str, float]:
    """A server counter summed over its labels, by direction."""
    out: dict[str, float] = {}
    for k, v in metrics.items():
        if k.startswith(name + "{") or k == name:
            d = "incoming" if 'direction="incoming"' in k else "outgoing" if 'direction="outgoing"' in k else "-"
            out[d] = out.get(d, 0) + v
    return out


def run(binary: str, args, block_rtx: bool) -> None:
    width, height = (int(v) for v in args.size.split("x"))
    env_vars = {k: v for k, v in os.environ.items() if k.startswith("QRVL_") and k != "QRVL_BINARY"}
    env_vars["QRVL_FPS"] = str(args.fps)
    if args.sw:
        env_vars["QRVL_SW"] = "1"
    os.environ["QRVL_BINARY"] = binary
    impair = {"loss_pct": args.loss} if args.loss else {"cap_kbit": args.cap}
    link = {"block_rtx": block_rtx, "media_pts": (96, 111) if args.sw else (102, 111)}
    what = f"{args.loss:g} % loss" if args.loss else f"a {args.cap} kbit/s cap"
    print(f"== {binary}: {'software VP8' if args.sw else 'default path'}, {width}x{height} repainted at "
          f"{args.hz:g} Hz, {what} for {args.seconds:g} s, RTX {'dropped' if block_rtx else 'allowed'}; "
          f"load {load()}", flush=True)
    with harness.Env() as env:
        display = env.display(width=width, height=height)
        display.paint(hz=args.hz, full=True, stamp=True)
        sub = env.subscriber("lossy", save_every=3600, stamps=True, stats_every=1)
        sub.wait_joined()
        log = open(args.log, "a") if args.log else None
        note = (lambda line: log.write(f"{sub.now():.2f} {line}\n")) if log else None
        prog = env.program("lossy", display=display, on_stderr=note, **env_vars)
        sub.wait_track("screen", timeout=30)
        sub.wait_frame(timeout=30)
        env.ns.impair(**link)  # counters from here on
        samples: list[tuple[float, int, int, int]] = []
        done = threading.Event()

        def sample():
            while not done.is_set():
                c = env.ns.media_counters()
                dropped_now = env.ns.dropped_packets()  # from 0 again whenever the impairment changes
                if "offered" in c and "rtx" in c:  # a listing can fail while the rules change
                    samples.append((sub.now(), c["offered"][1], c["rtx"][0], dropped_now))
                done.wait(0.25)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        time.sleep(args.warmup)
        m0 = env.server.metrics()
        t0 = sub.now()
        if log:
            log.write(f"{t0 + 5:.2f} -- impairment on\n")
        time.sleep(5)
        t1 = sub.now()
        env.ns.impair(**link, **impair)
        time.sleep(args.seconds)
        t2 = sub.now()
        dropped = env.ns.dropped_packets()
        env.ns.impair(**link)
        time.sleep(args.after)
        t3 = sub.now()
        done.set()
        sampler.join()
        time.sleep(3)  # the server's counters lag
        m1 = env.server.metrics()
        frames = sub.frames()
        stats = sub.stats()
        prog.stop(20)
        if log:
            log.write(f"{t2:.2f} -- impairment off\n")
            log.close()

    def rate_kbit(a, b):
        pts = [s for s in samples if a <= s[0] <= b]
        if len(pts) < 2:
            return 0.0
        return 8 * (pts[-1][1] - pts[0][1]) / (pts[-1][0] - pts[0][0]) / 1000

    def rtx(a, b):
        pts = [s for s in samples if a <= s[0] <= b]
        return pts[-1][2] - pts[0][2] if len(pts) >= 2 else 0

    def drops(a, b):
        pts = [s for s in samples if a <= s[0] <= b]
        return max(0, pts[-1][3] - pts[0][3]) if len(pts) >= 2 else 0

    def sub_delta(key, a, b):
        pts = [s for s in stats if a <= s["t"] <= b + 1]
        return pts[-1][key] - pts[0][key] if len(pts) >= 2 else 0

    for label, a, b in (("clean", t0, t1), ("impaired", t1, t2), ("after", t2, t3)):
        print(f"  {label:8s} {stretch(frames, a, b, args.hz)}")
        print(f"           offered {rate_kbit(a, b):.0f} kbit/s, rtx sent {rtx(a, b)}; viewer: key frames "
              f"{sub_delta('key_frames_decoded', a, b)}, PLIs {sub_delta('pli_count', a, b)}, NACKs "
              f"{sub_delta('nack_count', a, b)}, retransmissions received "
              f"{sub_delta('retransmitted_packets_received', a, b)}, freezes {sub_delta('freeze_count', a, b)}")
    print(f"  dropped by the impairment: {dropped} packets")
    print(f"  back to >= {args.hz - 1:g} fps after the impairment: {recovery(frames, t2, t3, args.hz - 1)}")
    if args.cap:
        # The offered rate second by second: how soon the encoders went under the cap, what the cap
        # dropped (a trial of the paused full layer shows here), and the layer.
        row = []
        t = t1
        while t + 1 <= t3:
            w = max((f.width for f in frames if t <= f.t < t + 1), default=0)
            row.append(f"{t - t1:.0f}s:{rate_kbit(t, t + 1):.0f}k/{drops(t, t + 1) if t + 1 <= t2 else '-'}d/"
                       f"{rtx(t, t + 1)}r/{stamp.Count(frames, t, t + 1).decoded}f/{w}w")
            t += 1
        print("  per second from the cap on (offered kbit/s / packets dropped / rtx packets / frames / width): "
              + " ".join(row))
        settled = [t1 + 5 + k for k in range(int(t2 - t1 - 5))]
        print(f"  from 5 s after the cap on: {sum(drops(a, a + 1) for a in settled)} packets dropped, worst second "
              f"{max((drops(a, a + 1) for a in settled), default=0)}, fewest frames in a second "
              f"{min((stamp.Count(frames, a, a + 1).decoded for a in settled), default=0)}")
        print(f"  from 5 s after the cap on: {stamp.Count(frames, t1 + 5, t2).rate:.1f} fps")
        under = next((t - t1 for t in (s[0] for s in samples if t1 <= s[0] <= t2)
                      if rate_kbit(t, t + 1) <= args.cap), None)
        print(f"  offered under the cap after: {'%.1f s' % under if under is not None else 'never'}; "
              f"mean offered over the cap's last 5 s {rate_kbit(t2 - 5, t2):.0f} kbit/s")
        back = next((f.t - t2 for f in frames if f.t >= t2 and f.width == width), None)
        print(f"  full layer ({width} wide) again after the cap: "
              f"{'%.1f s' % back if back is not None else 'not within %.0f s' % (t3 - t2)}")
    for name in ("livekit_pli_total", "livekit_nack_total", "livekit_packet_total"):
        before, after = counter_sum(m0, name), counter_sum(m1, name)
        print(f"  server {name} during impaired+after: " +
              ", ".join(f"{d} {after[d] - before.get(d, 0):.0f}" for d in sorted(after)))
    rt = {k: v for k, v in m1.items() if "retransmit" in k and v}
    print(f"  server retransmission counters: " + (", ".join(f"{k.split('{')[0]}{{…{k[k.find('direction'):].split(',')[0]}}} {v:.0f}" for k, v in sorted(rt.items())) or "none"))
    print(f"  load after: {load()}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sw", action="store_true", help="force the software VP8 path (QRVL_SW=1)")
    ap.add_argument("--loss", type=float, default=0)
    ap.add_argument("--cap", type=int, default=0, help="kbit/s")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--after", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=6)
    ap.add_argument("--rtx", choices=("on", "off", "both"), default="on")
    ap.add_argument("--binary", action="append")
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--hz", type=float, default=30)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--log", help="append the program's status lines to this file, with the time")
    args = ap.parse_args()
    if not args.loss and not args.cap:
        args.loss = 3
    print(f"{os.cpu_count()} CPUs, load {load()}")
    for binary in args.binary or [str(harness.program_binary())]:
        for block in {"on": [False], "off": [True], "both": [False, True]}[args.rtx]:
            run(binary, args, block)
    return 0


if __name__ == "__main__":
    sys.exit(main())
