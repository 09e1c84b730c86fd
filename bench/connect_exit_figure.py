#!/usr/bin/env python3
"""Exit during a connect to a dial server address that never answers: the exit command
sent (qvdialctl exit) -> the process gone, median and max over a few rounds.

    python3 bench/connect_exit_figure.py [--build-dir build/release] [--rounds 5]

The dial server address is a loopback listener with a backlog of 0 whose queue is filled
with connections nobody accepts, so the OS drops the client's SYNs: its connect gets no
answer at all, as with a dead server. Each round starts the client on the login service
and voice switch simulators of sim/, logs in, waits until the client's connect is under
way (its socket to that port in SYN-SENT, from /proc/net/tcp), then sends the exit
command. The reference is the same exit with the client idle before any login.
Everything runs on 127.0.0.1 and stops by itself (every wait is bounded).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_figures import ROOT, NativeWindow, prepare_folder, wait_ready  # noqa: E402

SYN_SENT = "02"


class SilentListener:
    """A 127.0.0.1 port that never answers a connect (see above)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)
            if not self._answered(s, 0.3):
                # The queue is full. This probe is still in SYN-SENT: close it, so that the
                # only SYN-SENT socket to the port is the client's.
                s.close()
                self.fillers.pop()
                return
        raise RuntimeError("this network stack accepts beyond the backlog")

    @staticmethod
    def _answered(s, timeout):
        import select
        _, w, _ = select.select([], [s], [], timeout)
        return bool(w)

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


def connect_under_way(port):
    """True when a socket of this machine is in SYN-SENT towards 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == want and fields[3] == SYN_SENT:
                return True
    return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.002)
    raise RuntimeError("timed out waiting for " + what)


def exit_round(command, env, window, ctl, login=None, silent_port=None):
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL)
    try:
        wait_ready(proc, window)
        if login is not None:
            if window.login(login) != 1:
                raise RuntimeError("login command refused")
            wait_until(lambda: connect_under_way(silent_port), 20, "the connect to the silent address")
            time.sleep(0.2)  # well inside the attempt (its deadline is 3 s)
        t0 = time.perf_counter()
        r = subprocess.run([ctl, "exit"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
        if r.returncode != 0:
            raise RuntimeError("qvdialctl exit failed")
        proc.wait(10)
        return time.perf_counter() - t0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    args.rounds = min(max(args.rounds, 1), 20)
    client_exe = os.path.join(args.build_dir, "src", "app", "ZURaziRorodi")
    ctl = os.path.join(args.build_dir, "tools", "qvdialctl", "qvdialctl")
    for f in (client_exe, ctl):
        if not os.path.exists(f):
            sys.exit("connect_exit_figure: %s not found (build it, or pass --build-dir)" % f)

    sys.path.insert(0, os.path.join(ROOT, "sim"))
    from login_service import LoginService
    from voice_switch import VoiceSwitch

    login = LoginService(control_port=None).start()
    voice = VoiceSwitch().start()
    silent = SilentListener()
    folder, exe, run = prepare_folder(client_exe, login.port, silent.port, voice.port, heartbeat=6)
    env = dict(os.environ, DIALCLIENT_RUNTIME_DIR=run)
    window = NativeWindow(run)
    connecting, idle = [], []
    try:
        for _ in range(args.rounds):
            connecting.append(exit_round([exe], env, window, ctl, b"agent1#secret1", silent.port))
            idle.append(exit_round([exe], env, window, ctl))
    finally:
        silent.close()
        login.stop()
        voice.stop()
        subprocess.run(["rm", "-rf", folder])

    ms = lambda v: v * 1000.0  # noqa: E731
    print("client: %s" % client_exe)
    print("exit during a connect to a silent address -> gone  median %.1f ms  max %.1f ms  (n=%d)   (goal < 100 ms)"
          % (ms(statistics.median(connecting)), ms(max(connecting)), len(connecting)))
    print("  reference: exit while idle -> gone            median %.1f ms  max %.1f ms  (n=%d)"
          % (ms(statistics.median(idle)), ms(max(idle)), len(idle)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
