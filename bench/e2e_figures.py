#!/usr/bin/env python3
"""End-to-end figures of the native dial client, each beside a reference measured in the
same run (these machines are noisy):

  ack latency     a server request -> its acknowledgement on the wire, loopback, median and
                  p99, as a ratio to a raw loopback echo round trip made by the same Python
                  code against an echo process
  idle CPU        CPU-seconds used over 20 s while logged in, connected and heartbeating
                  (utime + stime from /proc/<pid>/stat)
  memory          resident set while idle (VmRSS)
  start           process start -> the command window answers, with the voice switch engine
                  and again with "engine = sip"
  exit            exit command sent -> process gone

    python3 bench/e2e_figures.py [--build-dir build/release] [--build] [--idle-seconds 20]

The login service and voice switch are the simulators of sim/; the dial server is a small
blocking one in this script so that its own overhead stays out of the latency figure.
Everything runs on 127.0.0.1 and stops by itself.
"""
import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sim"))

from dial_server import HEADER_LEN, Decoder, encode_packet, encode_response  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def window_ids(path=os.path.join(ROOT, "src", "app", "WindowIds.h")):
    """The command window's names and codes as the client is built with them: the
    #defines of src/app/WindowIds.h (text or number)."""
    ids = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'#define (\w+) (?:"([^"]*)"|(\d+))', line)
            if m:
                ids[m.group(1)] = m.group(2) if m.group(2) is not None else int(m.group(3))
    return ids


WINDOW = window_ids()
# The Linux command socket's message kinds (app/CommandChannel.h).
KIND_COPYDATA, KIND_COMMAND = 1, 2
ECHO_SERVER = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
s.settimeout(60)
c, _ = s.accept(); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1); c.settimeout(120)
while True:
    d = c.recv(65536)
    if not d:
        break
    c.sendall(d)
"""


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def loopback_listener(timeout=30):
    """A listening TCP socket on a free 127.0.0.1 port; accept() waits up to timeout."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    s.settimeout(timeout)
    return s


class BenchDialServer:
    """Accepts the client, answers its requests (login, heartbeats, anything), and lets the
    main thread time a server request until its acknowledgement. One connection."""

    def __init__(self):
        self.listener = loopback_listener()
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.decoder = Decoder()
        self.login_uuid = None
        self.heartbeats = 0

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn.settimeout(10)

    def _handle(self, p):
        """Answers client requests; returns the packet."""
        if p.direction == 1:
            self.login_uuid = p.login_uuid
            if p.cmd() == "tget":
                self.heartbeats += 1
            self.conn.sendall(encode_response(p.header))
        return p

    def pump_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise RuntimeError("the client closed the connection")
            for p in self.decoder.feed(data):
                self._handle(p)
                if predicate(p):
                    return p
        raise RuntimeError("timed out")

    def request_ack(self, body):
        pid = str(uuid.uuid4())
        data = encode_packet(body, login_uuid=self.login_uuid, packet_id=pid)
        t0 = time.perf_counter()
        self.conn.sendall(data)
        self.pump_until(lambda p: p.direction == 2 and p.packet_id == pid, 10)
        return time.perf_counter() - t0

    def idle(self, seconds):
        """Keeps answering heartbeats for seconds."""
        deadline = time.monotonic() + seconds
        try:
            self.pump_until(lambda p: False, seconds)
        except RuntimeError:
            if time.monotonic() < deadline - 0.5:
                raise

    def close(self):
        for s in (self.conn, self.listener):
            if s:
                s.close()


def echo_round_trips(n, size):
    proc = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        payload = b"x" * size
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            s.sendall(payload)
            got = 0
            while got < size:
                d = s.recv(65536)
                if not d:
                    raise RuntimeError("echo closed")
                got += len(d)
            times.append(time.perf_counter() - t0)
        s.close()
        return times
    finally:
        proc.wait(10)


def frame(kind, code, payload=b""):
    return struct.pack("<III", kind, code, len(payload)) + payload


def window_call(sock_path, kind, code, payload=b"", timeout=5.0):
    """One command on the client's command socket; the result, or None when none listens."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    try:
        s.connect(sock_path)
        s.sendall(frame(kind, code, payload))
        answer = b""
        while len(answer) < 4:
            d = s.recv(4 - len(answer))
            if not d:
                return None
            answer += d
        return struct.unpack("<i", answer)[0]
    except OSError:
        return None
    finally:
        s.close()


class NativeWindow:
    """The command window of the native client: its Unix socket."""

    def __init__(self, run):
        self.sock_path = os.path.join(run, WINDOW["DC_WINDOW_CLASS"] + "." + WINDOW["DC_WINDOW_TITLE"])

    def ready(self):
        return os.path.exists(self.sock_path) and window_call(self.sock_path, KIND_COPYDATA, WINDOW["DC_COPYDATA_LOGOUT"], b"p#p") == 0

    def login(self, payload):
        return window_call(self.sock_path, KIND_COPYDATA, WINDOW["DC_COPYDATA_LOGIN"], payload)

    def exit(self):
        return window_call(self.sock_path, KIND_COMMAND, WINDOW["IDM_EXIT"]) is not None


class WineWindow:
    """The hidden window of the Windows client under Wine, reached through qvdialctl.exe."""

    def __init__(self, ctl):
        self.ctl = ctl

    def _ctl(self, *args):
        r = subprocess.run(["wine", self.ctl] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=30, text=True)
        return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip() else None

    def ready(self):
        return self._ctl("raw", "2", "p#p") == 0

    def login(self, payload):
        callid, secret = payload.decode().split("#", 1)
        return self._ctl("login", callid, secret)

    def exit(self):
        return self._ctl("exit") is not None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK   # utime, stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def private_kib(pid):
    """Memory of this process alone: private pages (Private_Clean + Private_Dirty), without
    the pages of shared libraries that RSS also counts."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        return None
    return total


def prepare_folder(client_exe, login_port, dial_port, voice_port, heartbeat):
    d = tempfile.mkdtemp(prefix="dc-bench-")
    exe = os.path.join(d, os.path.basename(client_exe))
    subprocess.run(["cp", client_exe, exe], check=True)
    with open(os.path.join(d, "ZURaziRorodi.xml"), "w") as f:
        f.write("<root><LoginUrl>http://127.0.0.1:%d/index.php</LoginUrl>"
                "<NCLoginInterval>1</NCLoginInterval>"
                "<BusinessDomains><Domain>127.0.0.1</Domain></BusinessDomains>"
                "<BusinessPort>%d</BusinessPort><NCHeartbeatInterval>%d</NCHeartbeatInterval>"
                "<NCTcpConnectInterval>1</NCTcpConnectInterval><RCSLoginInterval>1</RCSLoginInterval>"
                "</root>" % (login_port, dial_port, heartbeat))
    with open(os.path.join(d, "ZURaziRorodiLogger.config"), "w") as f:
        f.write("file = log/ZURaziRorodi.log\nlevel = info\n")
    os.makedirs(os.path.join(d, "hwconfig"))
    with open(os.path.join(d, "hwconfig", "voice.conf"), "w") as f:
        f.write("engine = switch\nswitch_host = 127.0.0.1\nswitch_port = %d\n" % voice_port)
    run = os.path.join(d, "run")
    os.makedirs(run, mode=0o700)
    return d, exe, run


def wait_ready(proc, window, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the client ended with %s" % proc.returncode)
        if window.ready():
            return
        time.sleep(0.0002)
    raise RuntimeError("command window not ready")


def start_exit_figures(command, env, window, rounds):
    starts, exits = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL)
        try:
            wait_ready(proc, window)
            starts.append(time.perf_counter() - t0)
            t1 = time.perf_counter()
            if not window.exit():
                raise RuntimeError("exit command not answered")
            proc.wait(10)
            exits.append(time.perf_counter() - t1)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
    return starts, exits


def spawn_reference(rounds):
    """Starting and reaping /bin/true the same way: what any process start costs here."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        subprocess.run(["/bin/true"], stdin=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--build", action="store_true", help="build the client first (cmake --build)")
    ap.add_argument("--idle-seconds", type=float, default=20.0)
    ap.add_argument("--requests", type=int, default=400, help="requests per latency series")
    ap.add_argument("--starts", type=int, default=10, help="start/exit rounds")
    ap.add_argument("--wine", action="store_true",
                    help="measure the Windows build in --build-dir under Wine (run inside ./dev wine)")
    args = ap.parse_args()
    args.idle_seconds = min(max(args.idle_seconds, 1.0), 120.0)
    args.requests = min(max(args.requests, 10), 5000)
    args.starts = min(max(args.starts, 1), 50)
    if args.build:
        subprocess.run(["cmake", "--build", args.build_dir, "--target", "ZURaziRorodi", "-j",
                        os.environ.get("JOBS", "2")], check=True)
    suffix = ".exe" if args.wine else ""
    client_exe = os.path.join(args.build_dir, "src", "app", "ZURaziRorodi" + suffix)
    if not os.path.exists(client_exe):
        sys.exit("e2e_figures: %s not found (build it, or pass --build-dir / --build)" % client_exe)

    from login_service import LoginService
    from voice_switch import VoiceSwitch

    login = LoginService(control_port=None).start()
    voice = VoiceSwitch().start()
    dial = BenchDialServer()
    folder, exe, run = prepare_folder(client_exe, login.port, dial.port, voice.port, heartbeat=6)
    env = dict(os.environ, DIALCLIENT_RUNTIME_DIR=run)
    if args.wine:
        command = ["wine", exe]
        window = WineWindow(os.path.join(args.build_dir, "tools", "qvdialctl", "qvdialctl.exe"))
    else:
        command = [exe]
        window = NativeWindow(run)
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL)
    figures = {}
    try:
        wait_ready(proc, window)
        if window.login(b"agent1#secret1") != 1:
            raise RuntimeError("login command refused")
        dial.accept()
        dial.pump_until(lambda p: p.cmd() == "login", 15)
        dial.pump_until(lambda p: p.cmd() == "tget", 15)

        # Latency: alternate blocks of client acknowledgements and echo round trips.
        body = '{"cmd":"noop"}'
        size = HEADER_LEN + len(body)
        acks, echoes = [], []
        for _ in range(4):
            for _ in range(args.requests // 4):
                acks.append(dial.request_ack(body))
            echoes += echo_round_trips(args.requests // 4, size)
        figures["ack"] = acks
        figures["echo"] = echoes

        # Idle: logged in, connected, heartbeating every 6 s; the server keeps answering.
        dial.idle(1.0)
        cpu0, beats0 = cpu_seconds(proc.pid), dial.heartbeats
        t0 = time.monotonic()
        dial.idle(args.idle_seconds)
        figures["idle_cpu"] = cpu_seconds(proc.pid) - cpu0
        figures["idle_wall"] = time.monotonic() - t0
        figures["idle_beats"] = dial.heartbeats - beats0
        figures["rss_kib"] = rss_kib(proc.pid)
        figures["private_kib"] = private_kib(proc.pid)

        window.exit()
        proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        dial.close()
        login.stop()
        voice.stop()

    starts, exits = start_exit_figures(command, env, window, args.starts)
    # The same with the SIP engine configured (no registrar is needed: nobody logs in).
    starts_sip = []
    if not args.wine:
        with open(os.path.join(folder, "hwconfig", "voice.conf"), "w") as f:
            f.write("engine = sip\nsip_registrar = 127.0.0.1:5060\nsip_bind = 127.0.0.1\n")
        starts_sip, _ = start_exit_figures(command, env, window, args.starts)
    spawn = spawn_reference(args.starts)
    subprocess.run(["rm", "-rf", folder])

    ms = lambda v: v * 1000.0  # noqa: E731
    ack_med, ack_p99 = statistics.median(figures["ack"]), pct(figures["ack"], 99)
    echo_med, echo_p99 = statistics.median(figures["echo"]), pct(figures["echo"], 99)
    print("client: %s" % client_exe)
    print("request -> acknowledgement  median %.3f ms  p99 %.3f ms  (n=%d)"
          % (ms(ack_med), ms(ack_p99), len(figures["ack"])))
    print("loopback echo round trip    median %.3f ms  p99 %.3f ms  (n=%d)"
          % (ms(echo_med), ms(echo_p99), len(figures["echo"])))
    print("ratio to echo               median %.2fx  p99 %.2fx   (goal <= 1.25x, never above 2x)"
          % (ack_med / echo_med, ack_p99 / echo_p99))
    print("idle CPU                    %.3f CPU-seconds over %.1f s, %d heartbeats   (goal <= 0.02)"
          % (figures["idle_cpu"], figures["idle_wall"], figures["idle_beats"]))
    print("resident memory, idle       %.1f MB, of it private %.1f MB   (goal <= 6 MB)"
          % (figures["rss_kib"] / 1024.0, (figures["private_kib"] or 0) / 1024.0))
    print("start -> window ready       median %.1f ms  max %.1f ms  (n=%d)   (goal <= 20 ms)"
          % (ms(statistics.median(starts)), ms(max(starts)), len(starts)))
    if starts_sip:
        print("start -> window ready, engine = sip  median %.1f ms  max %.1f ms  (n=%d)   (goal <= 20 ms)"
              % (ms(statistics.median(starts_sip)), ms(max(starts_sip)), len(starts_sip)))
    print("  reference: /bin/true      median %.1f ms" % ms(statistics.median(spawn)))
    print("exit command -> gone        median %.1f ms  max %.1f ms  (n=%d)   (goal <= 20 ms)"
          % (ms(statistics.median(exits)), ms(max(exits)), len(exits)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
