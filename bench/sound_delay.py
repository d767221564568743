"""The sound's delay, from the sound card to a subscriber, of the program beside the official SDK, in one
run: a private LiveKit server (tests/e2e/harness.py), a PulseAudio null sink playing a numbered tone
burst every half second (tests/e2e/tone_bursts.py, each burst's play time taken from the playback
stream's latency), and in one room at once: the program on each video path (and each --binary),
and the official Python SDK publishing the same sink's monitor (bench/sdk_sound_publisher.py); an
official-SDK subscriber finds every burst in every "screen-audio" track (tests/e2e/burst_subscriber.py,
times on each stream's play-out clock). Each session lasts --seconds; at each --hold every publisher
stands still (SIGSTOP, then SIGCONT) for that long, all at once.

For each publisher and session it prints the median delay, the worst delay from 1 s after the first
burst heard on (leaving out the 2 s after each hold-up), how soon after each hold-up the delay was
back under --goal ms for good, and the bursts lost outside the hold-ups; then, over all sessions, the
median of the medians, the worst delay and the worst recovery, the sessions that met the goal, and
the ratios program / SDK. It passes or fails nothing.

  python3 bench/sound_delay.py [--sessions 20] [--seconds 40] [--hold 10:1 --hold 22:3]
                               [--paths h264,vp8] [--binary NAME=PATH ...] [--goal 250] [--no-sdk]
                               [--verbose] [--av]
--av flashes the screen white as each burst plays (no hold-ups unless asked) and prints, for each
program, how much later than the flash its beep reached the subscriber: played out against the
video frame's render time there, and arriving (each less what the subscriber's jitter buffer held
it, by its own statistics); median and range over each session's flashes past its first four.
Needs root (network namespace).
"""

import argparse
import os
import signal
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
import tone_bursts  # noqa: E402


class BurstSubscriber(harness.Subscriber):
    script = "burst_subscriber.py"


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def hold_all(pids: list[int], seconds: float) -> tuple[float, float]:
    """Stops every process group for that long; (stopped, resumed) on the monotonic clock."""
    stopped = time.monotonic()
    for pid in pids:
        os.killpg(pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        for pid in pids:
            os.killpg(pid, signal.SIGCONT)
    return stopped, time.monotonic()


def judge(delays: list[tuple[int, float, float]], played: dict[int, float], holds: list[tuple[float, float]],
          end: float, goal_s: float) -> dict:
    """What one publisher's session came to; delays: (k, played_t, delay) of the bursts heard."""
    if not delays:
        return {"heard": 0}
    first = min(pt for _, pt, _ in delays)
    heard = {k for k, _, _ in delays}

    def held(pt):  # played while held up, or in the 2 s after
        return any(a <= pt <= b + 2 for a, b in holds)

    steady = [(k, pt, d) for k, pt, d in delays if pt >= first + 1 and not held(pt)]
    lost = [k for k, pt in played.items() if first + 1 <= pt <= end - 2 and not held(pt) and k not in heard]
    recover = []
    for i, (_, resumed) in enumerate(holds):
        until = holds[i + 1][0] if i + 1 < len(holds) else end
        after = sorted((pt, d) for _, pt, d in delays if resumed <= pt < until)
        back = None
        for j, (pt, _) in enumerate(after):
            if all(d <= goal_s for _, d in after[j:]):
                back = pt - resumed
                break
        recover.append(back)
    return {"heard": len(delays), "median": statistics.median(d for _, _, d in steady) if steady else float("nan"),
            "worst": max((d for _, _, d in steady), default=float("nan")), "recover": recover, "lost": len(lost)}


def av_line(offsets: list[float], arrived: list[float], skip: int = 4) -> str:
    steady, arrived = offsets[skip:], arrived[skip:]  # past the jitter buffers' start
    if not steady:
        return "; no flash paired with its beep"
    line = (f"; sound after picture, played out: median {fmt_ms(statistics.median(steady))} ms, "
            f"from {fmt_ms(min(steady))} to {fmt_ms(max(steady))} ms over {len(steady)} flashes")
    if arrived:
        line += (f"; arriving: median {fmt_ms(statistics.median(arrived))} ms, from {fmt_ms(min(arrived))} "
                 f"to {fmt_ms(max(arrived))} ms")
    return line


def fmt_ms(v) -> str:
    return "-" if v is None or v != v else f"{1000 * v:.0f}"


def run_session(env, i: int, publishers: list[tuple[str, str | None, str | None]], args, tmp: Path) -> dict:
    room = f"sound-{i}"
    pulse = env.pulse()
    display = env.display(width=640, height=480)
    if not args.av:
        display.paint("quadrants", animate=False)
    log = tmp / f"bursts-{i}.log"
    player = tone_bursts.start(env.ns, {**pulse.env(), **display.env()}, log, flash=args.av)
    token = harness.mint_token(env.unique("burst-sub"), room, can_publish=False)
    sub = BurstSubscriber(env.ns, env.server.url, token, env.subdir("burst-sub"), ["--flash"] if args.av else [])
    env._children.append(sub)
    sub.wait_joined()
    pids, procs, progs = [], [], []
    old = os.environ.get("QRVL_BINARY")
    try:
        for who, binary, path in publishers:
            if binary is None:  # the SDK
                tok = harness.mint_token(who, room)
                p = env.ns.popen([sys.executable, str(HERE / "sdk_sound_publisher.py")],
                                 env={**os.environ, **pulse.env(), "LK_URL": env.server.url, "LK_TOKEN": tok},
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(p)
                pids.append(p.pid)
                continue
            os.environ["QRVL_BINARY"] = binary
            extra = {"QRVL_AUDIO": "1"}
            if path == "vp8":
                extra["QRVL_SW"] = "1"
            prog = env.program(room, identity=who, display=display, pulse=pulse, **extra)
            progs.append(prog)
            pids.append(prog.proc.pid)
    finally:
        if old is None:
            os.environ.pop("QRVL_BINARY", None)
        else:
            os.environ["QRVL_BINARY"] = old
    try:
        want = {who for who, _, _ in publishers}
        sub.wait_event(lambda e: e["event"] == "track" and e["kind"] == "audio" and
                       want <= {x["participant"] for x in sub.events if x.get("event") == "track"}, 40,
                       "every publisher's sound")
        start = time.monotonic()
        holds = []
        for at, seconds in sorted(args.hold):
            time.sleep(max(0.0, start + at - time.monotonic()))
            holds.append(hold_all(pids, seconds))
        time.sleep(max(0.0, start + args.seconds - time.monotonic()))
        end = time.monotonic()
        time.sleep(1.5)  # bursts still on their way
    finally:
        for p in procs:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        player.kill()
        player.wait()
    made = tone_bursts.read_log(log)
    every = {k: v[0] for k, v in made.items()}
    played = {k: t for k, t in every.items() if start - 1 <= t <= end}
    out = {}
    binary_of = {who: binary for who, binary, _ in publishers}
    for who, _, _ in publishers:
        heard = tone_bursts.heard_times(sub.events, who)
        delays = [x for x in tone_bursts.match_bursts(every, heard) if x[0] in played]
        out[who] = judge(delays, played, holds, end, args.goal / 1000)
        if args.av and binary_of[who] is not None:
            out[who]["av"] = tone_bursts.av_offsets(sub.events, who, made)
            out[who]["av_arrival"] = tone_bursts.av_offsets(sub.events, who, made, arrival=True)
        if args.verbose:
            print(f"  {who}: " + " ".join(f"{pt - start:.1f}:{fmt_ms(d)}" for _, pt, d in sorted(delays, key=lambda x: x[1])))
            print(f"  holds: " + " ".join(f"{a - start:.1f}-{b - start:.1f}" for a, b in holds))
    for c in [sub, *progs, pulse, display]:
        c.close()
        env._children.remove(c)
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--hold", action="append", default=[], help="AT:SECONDS, repeatable (default 10:1 and 22:3)")
    ap.add_argument("--paths", default="h264,vp8")
    ap.add_argument("--binary", action="append", default=[], help="NAME=PATH, repeatable")
    ap.add_argument("--goal", type=float, default=250, help="ms")
    ap.add_argument("--no-sdk", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="print every burst's delay (played time:delay ms)")
    ap.add_argument("--av", action="store_true",
                    help="flash the screen white as each burst plays; report how far apart they arrive")
    args = ap.parse_args()
    args.hold = [tuple(float(v) for v in h.split(":")) for h in (args.hold or ([] if args.av else ["10:1", "22:3"]))]
    binaries = [b.split("=", 1) if "=" in b else [Path(b).parent.name, b] for b in args.binary] or \
        [["program", str(harness.program_binary())]]
    publishers = [(f"{name}-{path}", binary, path) for name, binary in binaries for path in args.paths.split(",")]
    if not args.no_sdk:
        publishers.append(("sdk", None, None))
    print(f"load before: {load()} ({os.cpu_count()} CPUs)")
    print(f"{args.sessions} sessions of {args.seconds:g} s, hold-ups " +
          ", ".join(f"{s:g} s at {a:g} s" for a, s in args.hold) + f"; goal {args.goal:g} ms; publishers " +
          ", ".join(w for w, _, _ in publishers), flush=True)
    results: dict[str, list[dict]] = {w: [] for w, _, _ in publishers}
    with harness.Env() as env, tempfile.TemporaryDirectory() as tmpdir:
        for i in range(args.sessions):
            r = run_session(env, i, publishers, args, Path(tmpdir))
            for who, res in r.items():
                results[who].append(res)
                print(f"session {i + 1} {who}: heard {res['heard']}, median {fmt_ms(res.get('median'))} ms, "
                      f"worst {fmt_ms(res.get('worst'))} ms, back under the goal after each hold-up in "
                      + ", ".join(f"{fmt_ms(v)}" for v in res.get("recover", [])) + f" ms, lost {res.get('lost', '-')}"
                      + (av_line(res["av"], res["av_arrival"]) if "av" in res else ""), flush=True)
            print(f"  load: {load()}", flush=True)
    goal = args.goal / 1000
    summary = {}
    for who, rs in results.items():
        ok = [r for r in rs if r["heard"]]
        if not ok:
            print(f"{who}: nothing heard")
            continue
        medians = [r["median"] for r in ok if r["median"] == r["median"]]
        worst = max(r["worst"] for r in ok)
        recov = [v for r in ok for v in r["recover"]]
        worst_rec = None if any(v is None for v in recov) else max(recov, default=0.0)
        met = sum(1 for r in ok if r["worst"] <= goal and all(v is not None and v <= 2.0 for v in r["recover"]))
        summary[who] = (statistics.median(medians) if medians else float("nan"), worst, worst_rec)
        print(f"{who}: median of medians {fmt_ms(summary[who][0])} ms, worst {fmt_ms(worst)} ms, "
              f"worst recovery {fmt_ms(worst_rec) if worst_rec is not None else 'never'} ms, "
              f"lost {sum(r['lost'] for r in ok)}; goal met in {met} of {len(rs)} sessions"
              + (av_line([o for r in ok for o in r["av"][4:]], [o for r in ok for o in r["av_arrival"][4:]], skip=0)
                 if all("av" in r for r in ok) else ""))
    if "sdk" in summary:
        s = summary["sdk"]
        for who, v in summary.items():
            if who != "sdk":
                print(f"ratio {who} / sdk: median {v[0] / s[0]:.2f}, worst {v[1] / s[1]:.2f}")
    print(f"load after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
