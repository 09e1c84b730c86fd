#!/usr/bin/env python3
"""A fleet of agents at one registrar through its outage: N native dial clients (engine =
sip, each in its own folder with its own command socket and its own account) register at
one Kamailio on 127.0.0.1; Kamailio is then stopped for a while and started again.

    python3 bench/fleet_figure.py [--build-dir build/release] [--agents 50]
                                  [--outage-seconds 120] [--keepalive 25]
                                  [--reconnect 2] [--retry-max 30]

Figures:
    lost seen       how long after the stop each agent reported its registration lost
                    (status 1 -> 2), from its log: median and the slowest
    while down      REGISTER requests (packets) and REGISTER transactions (distinct Via
                    branches) that reached the registrar's port while it was down (a UDP
                    sink bound there for the outage, answering nothing: a registrar host
                    that is gone), per agent per 10 s on average
    at the return   REGISTER requests per second at Kamailio after its start (its log
                    lines, stamped with its own clock): the peak second
    back            time from Kamailio's start until every agent is registered again (its
                    location table), and until every agent reported status 2 -> 1

Every wait is bounded; every process stops by itself.
"""
import argparse
import calendar
import collections
import logging
import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

PASSWORD = "fleetPass"


def fleet_cfg(src, dst):
    """A copy of the test registrar whose every +86139... account is known, with one
    password, and whose REGISTER lines carry Kamailio's clock (t=seconds.micro)."""
    with open(src, encoding="utf-8") as f:
        text = f.read()
    text = text.replace('\tswitch ($var(user)) {',
                        '\tif ($(var(user){s.substr,0,6}) == "+86139") {\n'
                        '\t\t$var(known) = 1;\n\t\t$var(pw) = "%s";\n\t}\n\tswitch ($var(user)) {' % PASSWORD, 1)
    text = re.sub(r'(xlog\("L_\w+", "SIPLOG REGISTER [^"]*?)\\n"\)', r'\1 t=$TV(Sn)\\n")', text)
    with open(dst, "w", encoding="utf-8") as f:
        f.write(text)
    return dst


class Sink:
    """A UDP socket on the registrar's port while it is down: keeps (time, branch) of every
    REGISTER and answers nothing."""

    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.seen = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data, _ = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if data.startswith(b"REGISTER "):
                m = re.search(rb"branch=([^;\r\n]+)", data)
                self.seen.append((time.time(), m.group(1) if m else b""))

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--agents", type=int, default=50)
    ap.add_argument("--outage-seconds", type=float, default=120.0)
    ap.add_argument("--keepalive", type=float, default=25.0)
    ap.add_argument("--reconnect", type=float, default=2.0)
    ap.add_argument("--retry-max", type=float, default=30.0)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    os.environ["DC_E2E_CLIENT"] = os.path.join(build, "src", "app", "ZURaziRorodi")
    os.environ["DC_E2E_CTL"] = os.path.join(build, "tools", "qvdialctl", "qvdialctl")
    os.environ["DC_E2E_ROOT"] = ROOT
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from harness import Client, Sims
    from sip_case import sp
    # The dial server simulator takes one agent's session at a time; the others' reconnects
    # are beside the point here.
    logging.getLogger("dial_server").setLevel(logging.ERROR)

    if not sp.find_program("kamailio"):
        print("fleet figure: kamailio not installed")
        return 0
    work = tempfile.mkdtemp(prefix="dcfleet-")
    sims = Sims(start_voice=False)
    kam = sp.Kamailio(work, cfg=fleet_cfg(os.path.join(ROOT, "tests", "sip", "kamailio.cfg"),
                                          os.path.join(work, "kamailio-fleet.cfg")))
    clients = []
    sink = None

    def say(line):
        print(line, flush=True)

    def registered_count():
        return sum(1 for contacts in kam.registered().values() if contacts)

    def wait(pred, timeout, what):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for " + what)
            time.sleep(0.2)

    try:
        conf = ("engine = sip\nsip_registrar = %s:%d\nsip_bind = 127.0.0.1\n"
                "keepalive_interval = %g\nreconnect_interval = %g\nregister_retry_max = %g\n"
                % (kam.host, kam.port, args.keepalive, args.reconnect, args.retry_max))
        for i in range(args.agents):
            callid, secret = "fleet%04d" % i, "s%04d" % i
            sims.login.add_account(callid, secret, company_id="c100", id6d="7%05d" % i,
                                   ims="+86139%08d" % i, pwd=PASSWORD, display="0219%07d" % i)
            c = Client(sims, voice_conf=conf, heartbeat_interval=6)
            c.callid, c.secret = callid, secret
            c.start()
            clients.append(c)
            if c.login(callid, secret) != 1:
                raise RuntimeError("login refused for " + callid)
        wait(lambda: registered_count() >= args.agents, 30 + args.agents * 0.5, "every agent registered")
        say("fleet: %d agents registered at one Kamailio (keepalive %gs, retries from %gs up to %gs)"
            % (args.agents, args.keepalive, args.reconnect, args.retry_max))
        time.sleep(2 * args.keepalive)  # a steady state: each agent's keep-alive chose its kind

        lost_text = "iOldStatus = 1, iNewStatus = 2, iReason = 3"
        back_text = "iOldStatus = 2, iNewStatus = 1"
        down_wall = time.time()
        kam.pause()
        sink = Sink(kam.host, kam.port)
        time.sleep(args.outage_seconds)
        sink.close()
        seen, sink = sink.seen, None
        up_wall = time.time()
        kam.resume()
        up = time.monotonic()
        wait(lambda: registered_count() >= args.agents, args.retry_max + 60, "every agent registered again")
        all_registered = time.monotonic() - up
        wait(lambda: all(c.log_count(back_text) >= 1 for c in clients), 30, "every agent back online")
        all_online = time.monotonic() - up

        def line_time(line):
            # Local time, with its offset from UTC where the line gives one (the client's logs).
            m = re.match(r"\[?(\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(?:\.\d+)?)([+-]\d\d:\d\d)?", line)
            if not m:
                return None
            stamp = m.group(1).replace("T", " ")
            whole, _, frac = stamp.partition(".")
            fraction = float("0." + (frac or "0"))
            if m.group(2):
                sign = -1 if m.group(2)[0] == "-" else 1
                offset = sign * (int(m.group(2)[1:3]) * 3600 + int(m.group(2)[4:6]) * 60)
                return calendar.timegm(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) - offset + fraction
            return time.mktime(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + fraction

        lost = []
        for c in clients:
            t = next((line_time(l) for l in c.log_lines() if lost_text in l), None)
            if t is not None:
                lost.append(t - down_wall)
        say("fleet: stopped at %s" % time.strftime("%H:%M:%S", time.localtime(down_wall)))
        branches = {b for _, b in seen}
        per_agent_10s = len(branches) / args.agents / (args.outage_seconds / 10.0)
        say("fleet: registration lost seen after the stop  median %.1f s  slowest %.1f s  (%d of %d agents)"
            % (statistics.median(lost) if lost else float("nan"), max(lost) if lost else float("nan"),
               len(lost), args.agents))
        say("fleet: while down (%.0f s)  %d REGISTER packets, %d transactions: %.2f transactions per agent per 10 s"
            % (args.outage_seconds, len(seen), len(branches), per_agent_10s))
        per_second = collections.Counter()
        for l in kam.log_lines("REGISTER "):
            m = re.search(r" t=(\d+)\.", l)
            if m and int(m.group(1)) >= int(up_wall):
                per_second[int(m.group(1))] += 1
        peak = max(per_second.values()) if per_second else 0
        say("fleet: at the return  peak %d REGISTER requests in one second at Kamailio (%d in all)"
            % (peak, sum(per_second.values())))
        say("fleet: back  every agent registered %.1f s after the start, every agent online %.1f s"
            % (all_registered, all_online))
        return 0
    finally:
        if sink:
            sink.close()
        for c in clients:
            c.cleanup()
        kam.stop()
        sims.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
