"""Counts the video frames sent to the LiveKit server, from the wire: run inside the test's network
namespace, it reads every UDP packet to the server's media port (a raw packet socket, so it needs
root) and prints one JSON line per new frame of a stream (a new RTP timestamp of an SSRC):
  {"ssrc", "pt", "ts", "t": monotonic seconds of its first packet, "bytes": the stream's bytes so far}
SRTP leaves the RTP header in the clear (RFC 3711), which is all this reads. Ends on "quit" or the
end of standard input.

  rtp_count.py --port 7882
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    args = ap.parse_args()
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    print(json.dumps({"event": "ready"}), flush=True)
    last_ts: dict[int, int] = {}
    seen: dict[int, set] = {}
    sent: dict[int, int] = {}
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [], 1.0)
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                return 0
        if sock not in ready:
            continue
        packet, addr = sock.recvfrom(65535)
        if addr[2] == PACKET_OUTGOING:  # loopback shows each packet leaving and arriving
            continue
        frame = packet[14:] if addr[3] == 1 or addr[3] == 772 else packet  # Ethernet or loopback header
        if len(frame) < 28 or frame[0] >> 4 != 4 or frame[9] != 17:  # IPv4, UDP
            continue
        ihl = (frame[0] & 0x0F) * 4
        dst_port = struct.unpack_from("!H", frame, ihl + 2)[0]
        if dst_port != args.port:
            continue
        rtp = frame[ihl + 8:]
        if len(rtp) < 12 or rtp[0] >> 6 != 2:
            continue
        pt = rtp[1] & 0x7F
        if 64 <= pt <= 95:  # RTCP shares the port (RFC 5761)
            continue
        ts, ssrc = struct.unpack_from("!II", rtp, 4)
        sent[ssrc] = sent.get(ssrc, 0) + len(rtp)
        frames = seen.setdefault(ssrc, set())
        if ts == last_ts.get(ssrc) or ts in frames:
            continue
        last_ts[ssrc] = ts
        frames.add(ts)
        if len(frames) > 4096:
            frames.clear()
        print(json.dumps({"ssrc": ssrc, "pt": pt, "ts": ts, "t": time.monotonic(), "bytes": sent[ssrc]}),
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
