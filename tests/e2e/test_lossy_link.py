"""Video over a bad link: nftables drops or polices the media on its way to the server while every
pixel of the screen changes 30 times a second, each picture stamped with its frame number; the
SDK subscriber counts the numbers it decoded. Each check compares with a clean stretch of the same
run, so a busy machine moves both sides alike."""

import time

import pytest

import stamp

pytestmark = pytest.mark.usefixtures("program_ready")

VP8 = {"QRVL_SW": "1"}
H264 = {}
PTS = {"vp8": (96, 111), "h264": (102, 111)}  # the program's media payload types on each path
WIDTH, HEIGHT = 1280, 720


def share(lk, room, path):
    display = lk.display(width=WIDTH, height=HEIGHT)
    display.paint(hz=30, full=True, stamp=True)
    sub = lk.subscriber(room, save_every=3600, stamps=True)
    sub.wait_joined()
    prog = lk.program(room, display=display, **(VP8 if path == "vp8" else H264))
    sub.wait_track("screen", timeout=30)
    sub.wait_frame(lambda f: f.stamp is not None and f.width == WIDTH, timeout=30)
    lk.ns.impair(media_pts=PTS[path])  # counters from here on
    time.sleep(2)  # past the start-up key frames
    return display, sub, prog


def stretch(sub, seconds):
    t0 = sub.now()
    time.sleep(seconds)
    return stamp.Count(sub.frames(), t0, sub.now())


def server_log_from(lk, offset):
    return lk.server.log_path.read_bytes()[offset:].decode(errors="replace")


@pytest.mark.parametrize("path", ["vp8", "h264"])
def test_three_percent_loss_keeps_the_picture_moving(lk, room, path):
    log_start = lk.server.log_path.stat().st_size
    display, sub, prog = share(lk, room, path)
    clean = stretch(sub, 5)
    with lk.ns.impaired(loss_pct=3, media_pts=PTS[path]):
        lossy = stretch(sub, 10)
        dropped = lk.ns.dropped_packets()
    rtx = lk.ns.media_counters()["rtx"][0]
    assert dropped > 50, f"the loss was not applied: {dropped} packets dropped"
    # Every lost packet is repaired in time or the next key frame comes soon: the picture keeps its
    # pace and never stands still for long.
    assert lossy.rate >= 0.75 * clean.rate, (clean, lossy)
    assert lossy.gap <= max(15, clean.gap + 5), (clean, lossy)
    assert rtx > 0, "no retransmission was sent"
    assert prog.stop(20) == 0, prog.stderr_text()
    display.close()
    # The sender reports keep the clock rate: the server sees no drift.
    skew = [line for line in server_log_from(lk, log_start).splitlines() if "clock skew" in line]
    assert not skew, skew[:3]


def nacks_to_publishers(lk):
    """The NACKs the server has sent to publishers, once its counters stop moving (they lag)."""
    def read():
        return sum(v for k, v in lk.server.metrics().items()
                   if k.startswith("livekit_nack_total{") and 'direction="outgoing"' in k)

    last = read()
    for _ in range(30):
        time.sleep(1)
        now = read()
        if now == last:
            return now
        last = now
    raise TimeoutError("the server's counters did not settle")


def test_retransmissions_of_a_simulcast_layer_are_taken(lk, room):
    display, sub, prog = share(lk, room, "vp8")
    before = nacks_to_publishers(lk)
    with lk.ns.impaired(loss_pct=3, media_pts=PTS["vp8"]):
        stretch(sub, 8)
        dropped = lk.ns.dropped_packets()
    rtx = lk.ns.media_counters()["rtx"][0]
    after = nacks_to_publishers(lk)
    seen = f"{after - before:.0f} NACKs for {dropped} packets lost, {rtx} repairs sent"
    assert dropped > 50 and rtx > 0, seen
    # A repair the server cannot place is asked for again and again until it gives up (some twenty
    # requests for every packet lost); one that it takes ends the asking.
    assert after - before <= 3 * dropped, seen
    prog.stop(20)
    display.close()


def test_a_bandwidth_cap_moves_the_viewer_to_the_low_layer_and_back(lk, room):
    display, sub, prog = share(lk, room, "vp8")
    clean = stretch(sub, 4)
    with lk.ns.impaired(cap_kbit=3000, media_pts=PTS["vp8"]):
        # The server moves the viewer down a layer once it sees the full one stop; the picture
        # stands still until then (seconds, longer on a busy machine: see README).
        sub.wait_frame(lambda f: f.width == WIDTH // 2 and f.stamp is not None, after=sub.now(), timeout=20)
        time.sleep(1)  # the estimate settles under the cap
        offered0 = lk.ns.media_counters()["offered"][0]
        dropped0 = lk.ns.dropped_packets()
        # Settled; the paused full layer may be tried again meanwhile, from a small rate.
        capped = stretch(sub, 3)
        offered = lk.ns.media_counters()["offered"][0] - offered0
        dropped = lk.ns.dropped_packets() - dropped0
    # Under the cap the encoders fit it: the policer has little to drop, and the viewer keeps its pace.
    assert dropped <= 0.2 * offered, f"{dropped} of {offered} packets dropped under the cap"
    assert capped.rate >= 0.6 * clean.rate, (clean, capped)
    assert WIDTH // 2 in capped.widths, capped
    # Once the cap is lifted the full layer comes back.
    lifted = sub.now()
    sub.wait_frame(lambda f: f.width == WIDTH and f.stamp is not None, after=lifted, timeout=20)
    prog.stop(20)
    display.close()
