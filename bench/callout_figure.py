#!/usr/bin/env python3
"""The callout figure of the native dial client: a server "callout" request sent on the
wire -> the voice layer's CAAS_CallAudio reaching the voice network (the engine's "CALL"
line read by the switch), median and p99, as a ratio to a raw loopback echo round trip of
the same size measured in the same run.

    python3 bench/callout_figure.py [--build-dir build/release] [--calls 200]

The login service is the simulator of sim/; the dial server (from e2e_figures.py) and the
voice switch are small ones in this process, so that their own overhead stays out of the
figure. Each call is turned down at once ("TERMED ... busy"), which frees the line for the
next one. Everything runs on 127.0.0.1 and stops by itself (every wait is bounded).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_figures import (ROOT, BenchDialServer, NativeWindow, echo_round_trips, loopback_listener,  # noqa: E402
                         pct, prepare_folder, wait_ready)
from dial_server import HEADER_LEN, encode_packet  # noqa: E402


class MiniSwitch:
    """Registers any account; answers every CALL with TERMED busy and notes when it came."""

    def __init__(self):
        self.listener = loopback_listener()
        self.port = self.listener.getsockname()[1]
        self.calls = []          # perf_counter of each CALL line
        self.cond = threading.Condition()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(0.5)
        conn.sendall(b"CHALLENGE 00112233445566778899aabbccddeeff\n")
        buf = b""
        while not self.stop:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            now = time.perf_counter()
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                words = line.decode("ascii", "replace").strip().split(" ")
                if words[0] == "REGISTER":
                    conn.sendall(b"REGISTERED 10010\n")
                elif words[0] == "CALL" and len(words) == 3:
                    with self.cond:
                        self.calls.append(now)
                        self.cond.notify_all()
                    conn.sendall(("TERMED %s busy\n" % words[1]).encode())
                elif words[0] == "PING":
                    conn.sendall(b"PONG\n")
                elif words[0] == "UNREGISTER":
                    conn.sendall(b"UNREGISTERED\n")
        conn.close()

    def wait_calls(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.calls) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no CALL reached the switch")
                self.cond.wait(left)
            return self.calls[n - 1]

    def close(self):
        self.stop = True
        self.listener.close()
        self.thread.join(2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--calls", type=int, default=200)
    args = ap.parse_args()
    args.calls = min(max(args.calls, 10), 2000)
    client_exe = os.path.join(args.build_dir, "src", "app", "ZURaziRorodi")
    if not os.path.exists(client_exe):
        sys.exit("callout_figure: %s not found" % client_exe)

    from login_service import LoginService
    login = LoginService(control_port=None).start()
    switch = MiniSwitch()
    dial = BenchDialServer()
    folder, exe, run = prepare_folder(client_exe, login.port, dial.port, switch.port, heartbeat=6)
    env = dict(os.environ, DIALCLIENT_RUNTIME_DIR=run)
    window = NativeWindow(run)
    proc = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL)
    lat = []
    try:
        wait_ready(proc, window)
        if window.login(b"agent1#secret1") != 1:
            raise RuntimeError("login command refused")
        dial.accept()
        dial.pump_until(lambda p: p.cmd() == "login", 15)
        body = ('{"cmd":"callout","caller":"02100000001","callee":"13900000000",'
                '"price":"1","money":"10"}')
        for i in range(args.calls):
            data = encode_packet(body, login_uuid=dial.login_uuid, packet_id=str(uuid.uuid4()))
            t0 = time.perf_counter()
            dial.conn.sendall(data)
            t1 = switch.wait_calls(i + 1, 10)
            lat.append(t1 - t0)
            # The busy answer ends the call; its report says the line is free again.
            dial.pump_until(lambda p: p.cmd() == "session_end", 10)
            time.sleep(0.002)
        echoes = echo_round_trips(args.calls, HEADER_LEN + len(body))
        window.exit()
        proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        dial.close()
        switch.close()
        login.stop()
        subprocess.run(["rm", "-rf", folder])
    ms = lambda v: v * 1000.0  # noqa: E731
    med, p99 = statistics.median(lat), pct(lat, 99)
    emed, ep99 = statistics.median(echoes), pct(echoes, 99)
    print("callout -> CAAS_CallAudio    median %.3f ms  p99 %.3f ms  (n=%d)" % (ms(med), ms(p99), len(lat)))
    print("loopback echo round trip    median %.3f ms  p99 %.3f ms  (n=%d)" % (ms(emed), ms(ep99), len(echoes)))
    print("ratio to echo               median %.2fx  p99 %.2fx   (goal <= 2x)" % (med / emed, p99 / ep99))
    return 0


if __name__ == "__main__":
    sys.exit(main())
