"""The private network namespace of a run and the LiveKit server inside it."""

from __future__ import annotations

import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.request
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Iterator

from e2e_base import (API_KEY, API_SECRET, HERE, NS_ADDR, WS_PORT, _LineReader, _live, _stop_process, mint_token,
                       wait_until)



RTC_UDP_PORT = 7882  # the server's one UDP port for media
METRICS_PORT = 6789  # the server's Prometheus metrics

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def _sweep_stale_namespaces() -> None:
    """Removes namespaces of earlier runs whose process is gone (a killed run cannot clean up)."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        m = re.fullmatch(r"qrvl-(\d+)-[0-9a-f]+", name)
        if m and not Path(f"/proc/{m.group(1)}").exists():
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)


class NetNS:
    """A network namespace with lo up and a veth pair (both ends inside), NS_ADDR on one end."""

    def __init__(self, addr: str = NS_ADDR):
        if os.geteuid() != 0:
            raise PermissionError("the end-to-end harness needs root (network namespaces)")
        _sweep_stale_namespaces()
        self.name = f"qrvl-{os.getpid()}-{secrets.token_hex(3)}"
        self.addr = addr
        self._closed = False

        def ip(*args):
            subprocess.run(["ip", *args], check=True, capture_output=True)

        ip("netns", "add", self.name)
        _live.append(self)
        try:
            ip("-n", self.name, "link", "set", "lo", "up")
            ip("-n", self.name, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1")
            ip("-n", self.name, "addr", "add", f"{addr}/24", "dev", "qv0")
            ip("-n", self.name, "link", "set", "qv0", "up")
            ip("-n", self.name, "link", "set", "qv1", "up")
        except Exception:
            self.close()
            raise

    def argv(self, argv: list[str]) -> list[str]:
        return ["ip", "netns", "exec", self.name, *argv]

    def popen(self, argv: list[str], **kw) -> subprocess.Popen:
        """Starts argv inside the namespace (ip netns exec execs it, so the pid is the program's)."""
        return subprocess.Popen(self.argv(argv), start_new_session=True, **kw)

    def call(self, fn: Callable[[], object], timeout: float = 30.0):
        """Runs fn on a fresh thread that has joined the namespace (its sockets live there)."""
        result: dict = {}

        def body():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                finally:
                    os.close(fd)
                result["value"] = fn()
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                result["error"] = e

        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join(timeout)
        if t.is_alive():
            raise TimeoutError("namespace call did not finish")
        if "error" in result:
            raise result["error"]
        return result.get("value")

    def port_open(self, port: int, addr: str | None = None) -> bool:
        def probe():
            try:
                with socket.create_connection((addr or self.addr, port), timeout=1):
                    return True
            except OSError:
                return False

        return self.call(probe)

    def impair(self, loss_pct: float = 0.0, cap_kbit: int | None = None, block_rtx: bool = False,
               media_pts: tuple[int, ...] | None = None, port: int = RTC_UDP_PORT, burst_kbyte: int = 64) -> None:
        """Drops loss_pct % of the UDP packets that reach the server's media port at random, polices
        what is left to cap_kbit kbit/s (a token bucket of burst_kbyte), and drops every
        retransmission when block_rtx: RTP (version 2) whose payload type is none of media_pts (the
        program's VP8 96 and Opus 111 unless told; H.264 is 102) nor RTCP's (200-207). Everything
        here travels over the namespace's loopback, so an input hook sees every packet once.
        Replaces the previous impairment; impair() lifts it. The counters start again when
        media_pts change; without media_pts the last ones hold."""
        media_pts = tuple(media_pts or getattr(self, "_counting", None) or (96, 111))
        pts = ", ".join(str(p) for p in media_pts)
        rtx = f"@th,64,2 2 @th,73,7 != {{ {pts}, 72-79 }}"
        if getattr(self, "_counting", None) != media_pts:  # the counters go on while the media stay
            self._nft("table inet qrvl_count\ndelete table inet qrvl_count\n"
                      f"table inet qrvl_count {{\n chain in {{\n  type filter hook input priority -10;\n"
                      f"  udp dport {port} counter comment \"offered\"\n"
                      f"  udp dport {port} {rtx} counter comment \"rtx\"\n }}\n}}\n")
            self._counting = media_pts
        rules = []
        if block_rtx:
            rules.append(f"udp dport {port} {rtx} counter drop")
        if loss_pct > 0:
            rules.append(f"udp dport {port} numgen random mod 10000 < {round(loss_pct * 100)} counter drop")
        if cap_kbit:
            rules.append(f"udp dport {port} limit rate over {cap_kbit * 1000 // 8} bytes/second "
                         f"burst {burst_kbyte} kbytes counter drop")
        script = "table inet qrvl_impair\ndelete table inet qrvl_impair\n"
        if rules:
            script += ("table inet qrvl_impair {\n chain in {\n  type filter hook input priority 0;\n"
                       + "".join(f"  {r}\n" for r in rules) + " }\n}\n")
        self._nft(script)

    def count_sent(self, name: str, match: str) -> None:
        """Counts from now on the packets sent from inside the namespace that match an nftables
        expression (e.g. "ip daddr 239.255.255.250 udp dport 1900"); sent_packets(name) reads it."""
        table = f"qrvl_sent_{name}"
        self._nft(f"table inet {table}\ndelete table inet {table}\n"
                  f"table inet {table} {{\n chain out {{\n  type filter hook output priority 0;\n"
                  f"  {match} counter\n }}\n}}\n")

    def sent_packets(self, name: str) -> int:
        return sum(p for _, p, _ in self._counters(f"qrvl_sent_{name}"))

    def _nft(self, script: str) -> None:
        r = subprocess.run(self.argv(["nft", "-f", "-"]), input=script, text=True, capture_output=True)
        if r.returncode != 0:
            raise RuntimeError(f"nft failed: {r.stderr.strip()} (is the nftables package installed?)")

    def _counters(self, table: str) -> list[tuple[str, int, int]]:
        r = subprocess.run(self.argv(["nft", "-j", "list", "table", "inet", table]), capture_output=True, text=True)
        if r.returncode != 0:
            return []
        out = []
        for item in json.loads(r.stdout).get("nftables", []):
            rule = item.get("rule", {})
            for expr in rule.get("expr", []):
                if "counter" in expr:
                    out.append((rule.get("comment", ""), expr["counter"]["packets"], expr["counter"]["bytes"]))
        return out

    def dropped_packets(self) -> int:
        """Packets the impairment in force dropped so far."""
        return sum(p for _, p, _ in self._counters("qrvl_impair"))

    def media_counters(self) -> dict[str, tuple[int, int]]:
        """(packets, bytes) that reached the media port ("offered", before any impairment) and the
        retransmissions among them ("rtx"), since the first impair() call with these media_pts."""
        return {name: (p, b) for name, p, b in self._counters("qrvl_count") if name}

    @contextmanager
    def impaired(self, **kw) -> Iterator["NetNS"]:
        self.impair(**kw)
        try:
            yield self
        finally:
            self.impair()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # Processes still inside would keep nothing alive (the namespace file goes), but kill them
        # so nothing outlives the run.
        r = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True)
        for pid in r.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)
        if self in _live:
            _live.remove(self)


# ---------------------------------------------------------------------------------------------
# LiveKit server


class LiveKitServer:
    def __init__(self, ns: NetNS, workdir: Path):
        self.ns = ns
        self.url = f"ws://{ns.addr}:{WS_PORT}"
        self.http_url = f"http://{ns.addr}:{WS_PORT}"
        self.config_path = workdir / "livekit.yaml"
        self.log_path = workdir / "livekit.log"
        a = ns.addr
        self.config_path.write_text(
            f"port: {WS_PORT}\n"
            f"bind_addresses: [\"{a}\"]\n"
            f"keys:\n  {API_KEY}: {API_SECRET}\n"
            "log_level: info\n"
            f"prometheus_port: {METRICS_PORT}\n"
            "rtc:\n"
            f"  udp_port: {RTC_UDP_PORT}\n"
            "  tcp_port: 7881\n"
            "  use_external_ip: false\n"
            f"  node_ip: {a}\n"
            f"  ips:\n    includes: [\"{a}/32\"]\n"
            # A STUN server that does not exist: the server must not hand out public ones.
            f"  stun_servers: [\"{a}:3478\"]\n"
            "room:\n  empty_timeout: 300\n  departure_timeout: 20\n")
        binary = shutil.which("livekit-server")
        if not binary:
            raise FileNotFoundError("livekit-server not found: run scripts/setup")
        self._log = open(self.log_path, "wb")
        self.proc = ns.popen([binary, "--config", str(self.config_path)], stdin=subprocess.DEVNULL,
                             stdout=self._log, stderr=subprocess.STDOUT)
        _live.append(self)
        try:
            wait_until(lambda: self.proc.poll() is not None or ns.port_open(WS_PORT), 30,
                       step=0.2, what="livekit-server to listen")
            if self.proc.poll() is not None:
                raise RuntimeError(f"livekit-server exited: {self.log_tail()}")
        except Exception:
            self.close()
            raise

    def log_tail(self, n: int = 40) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-n:])
        except OSError:
            return ""

    def twirp(self, method: str, body: dict, timeout: float = 10.0) -> dict:
        """One room-service call (Twirp, JSON) with an admin token."""
        token = mint_token("e2e-admin", body.get("room", ""), room_admin=True)
        req = urllib.request.Request(
            f"{self.http_url}/twirp/livekit.RoomService/{method}", data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})

        def do():
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")

        return self.ns.call(do, timeout=timeout + 5)

    def metrics(self) -> dict[str, float]:
        """The server's Prometheus counters, "name{labels}" → value."""
        def do():
            with urllib.request.urlopen(f"http://{self.ns.addr}:{METRICS_PORT}/metrics", timeout=5) as r:
                return r.read().decode()

        out = {}
        for line in self.ns.call(do, timeout=10).splitlines():
            if line and not line.startswith("#"):
                key, _, value = line.rpartition(" ")
                try:
                    out[key] = float(value)
                except ValueError:
                    pass
        return out

    def list_participants(self, room: str) -> list[dict]:
        """What the server sees: participants with identity and tracks (name, type, source,
        mime_type, simulcast, width, height, layers)."""
        try:
            return self.twirp("ListParticipants", {"room": room}).get("participants", [])
        except urllib.error.HTTPError as e:
            if e.code == 404:  # the room does not exist (yet)
                return []
            raise

    def find_track(self, room: str, identity: str, name: str) -> dict | None:
        for p in self.list_participants(room):
            if p.get("identity") == identity:
                for t in p.get("tracks", []):
                    if t.get("name") == name:
                        return t
        return None

    def close(self) -> None:
        if self.proc.poll() is None:
            _stop_process(self.proc, term_timeout=5)
        self._log.close()
        if self in _live:
            _live.remove(self)


class RtpCounter:
    """The frames every RTP stream sends to the server, counted on the wire (rtp_count.py)."""

    def __init__(self, ns: NetNS, port: int = RTC_UDP_PORT):
        self.proc = ns.popen([sys.executable, str(HERE / "rtp_count.py"), "--port", str(port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _live.append(self)
        self._out = _LineReader(self.proc.stdout)
        if self._out.wait_for(lambda line: '"ready"' in line, 10) is None:
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.close()
            raise RuntimeError("rtp_count.py did not start: " + err)

    def frames(self) -> list[dict]:
        """One {"ssrc", "pt", "ts", "t", "bytes"} per frame, in the order they were first seen."""
        return [e for e in (json.loads(line) for line in self._out.text().splitlines() if line)
                if "ssrc" in e]

    def close(self) -> None:
        _stop_process(self.proc)
        if self in _live:
            _live.remove(self)
