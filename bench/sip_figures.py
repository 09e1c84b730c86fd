#!/usr/bin/env python3
"""Figures of the SIP engine: the native dial client with
"engine = sip" against Kamailio (registrar and proxy) and SIPp (the far party), all on
127.0.0.1.

    python3 bench/sip_figures.py [--build-dir build/release] [--rounds 5] [--call-seconds 20]

    registration      login command -> the contact stored at the registrar (each round
                      logs out and in again)
    callout -> INVITE the dial server's "callout" sent -> the INVITE at the far party, by
                      SIPp's own message trace (same wall clock)
    memory            resident set of the client, registered and idle, and during a call
    CPU               the client's CPU time registered and idle, and during a call with
                      media both ways (PCMU 20 ms packets), as a share of one core

Every wait is bounded; every process stops by itself.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--call-seconds", type=float, default=20.0)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    os.environ["DC_E2E_CLIENT"] = os.path.join(build, "src", "app", "ZURaziRorodi")
    os.environ["DC_E2E_CTL"] = os.path.join(build, "tools", "qvdialctl", "qvdialctl")
    os.environ["DC_E2E_ROOT"] = ROOT
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import tempfile
    import shutil
    from harness import ACCOUNT, STEP, Client, Sims, wait_until
    from sip_case import USER, proc_sample, sip_time, sp

    if not (sp.find_program("sipp") and sp.find_program("kamailio")):
        print("sip figures: sipp or kamailio not installed")
        return 0
    work = tempfile.mkdtemp(prefix="dcsipbench-")
    sims = Sims(start_voice=False)
    rtp = sp.RtpEventSink(talk_back=True)
    kam = sp.Kamailio(work)
    client = None
    try:
        conf = ("engine = sip\nsip_registrar = %s:%d\nsip_bind = 127.0.0.1\nregister_timeout = 3\n"
                % (kam.host, kam.port))
        client = Client(sims, voice_conf=conf)
        client.start()
        registration = []
        for i in range(args.rounds):
            t0 = time.monotonic()
            if client.login() != 1:
                raise RuntimeError("login refused")
            if not kam.wait_registered(USER, True, STEP):
                raise RuntimeError("no registration; Kamailio log:\n" + kam.log_text()[-2000:])
            registration.append((time.monotonic() - t0) * 1000)
            sims.dial_wait(cmd="login", n=i + 1)
            if i + 1 < args.rounds:
                client.logout()
                kam.wait_registered(USER, False, STEP)
                sims.dial_wait(cmd="quit", n=i + 1)
                wait_until(lambda: client.log_count("收到quit主动退出响应") >= i + 1 or None, STEP, "quit answered")
        time.sleep(3.0)  # past the engine's busy spell after the registration
        rss_idle, idle0 = proc_sample(client.proc.pid)
        w0 = time.monotonic()
        time.sleep(args.idle_seconds)
        _, idle1 = proc_sample(client.proc.pid)
        idle_cpu, idle_wall = idle1 - idle0, time.monotonic() - w0

        invite = []
        rss_call = cpu_share = None
        for i in range(args.rounds):
            last = i + 1 == args.rounds
            far = sp.Sipp("far_uas", workdir=work, keys={"rtp_port": rtp.port},
                          timeout=int(args.call_seconds) + 60)
            kam.set_far_party(far.host, far.port)
            sent = time.time()
            sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"], "callee": sp.FAR_NUMBER,
                                    "price": "1", "money": "10"})
            sims.dial_wait(cmd="session_start", n=i + 1)
            at = sip_time(far.messages(), "INVITE")
            if at:
                invite.append((at - sent) * 1000)
            if last:
                r0, c0 = proc_sample(client.proc.pid)
                w0 = time.monotonic()
                time.sleep(args.call_seconds)
                r1, c1 = proc_sample(client.proc.pid)
                rss_call = max(r0, r1)
                cpu_share = 100.0 * (c1 - c0) / (time.monotonic() - w0)
            sims.dial.send_command({"cmd": "calloff", "caller": ACCOUNT["display"], "callee": sp.FAR_NUMBER})
            sims.dial_wait(cmd="session_end", n=i + 1)
            far.wait(STEP)
            far.stop()
            time.sleep(0.5)  # the line is freed just after the end is reported

        def med(xs):
            return "median %.1f ms  max %.1f ms  (%d rounds)" % (statistics.median(xs), max(xs), len(xs))

        print("sip registration (login -> registered)  %s" % med(registration))
        if invite:
            print("sip callout -> INVITE at the far party  %s" % med(invite))
        print("sip resident memory, registered idle  %.1f MB" % (rss_idle / 1024.0))
        print("sip idle CPU, registered  %.3f CPU-seconds over %.0f s" % (idle_cpu, idle_wall))
        print("sip resident memory, during a call  %.1f MB" % (rss_call / 1024.0))
        print("sip CPU during a call  %.2f %% of one core over %.0f s" % (cpu_share, args.call_seconds))
        return 0
    finally:
        if client is not None:
            client.kill()
            client.cleanup()
        kam.stop()
        rtp.close()
        sims.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
