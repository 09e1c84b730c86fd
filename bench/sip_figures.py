#!/usr/bin/env python3
"""Figures of the SIP engine: the native dial client with "engine = sip" against Kamailio
(registrar and proxy) and SIPp (the far party), all on 127.0.0.1.

    python3 bench/sip_figures.py [--build-dir build/release] [--rounds 10]
                                 [--idle-seconds 30] [--call-seconds 25]

    memory      resident set (VmRSS, and its private part from smaps_rollup) of the whole
                client: idle (started, engine = sip, before the login), registered, and in
                a call
    idle CPU    the client's CPU time while registered and heartbeating (the default 6 s
                heartbeat, registration refreshed at 90 % of 600 s: no refresh falls in
                the window), with its wake-ups (context switches of all its threads)
    login       login command on the command socket -> the contact stored at Kamailio
    callout     the dial server's "callout" on the wire -> the INVITE at the far party
    call CPU    the client's share of one core in a call with PCMU both ways, file mode:
                the client plays a WAV file (play_file), the far end talks back
                (sippeers.RtpEventSink talk_back)

Every timestamp of the login and callout figures is taken on one clock, the wall clock,
where the event happens rather than where a poll notices it:
    login command   time.time() just before the command's bytes go into the command socket
    HTTP login      the login service simulator's record of the request
    REGISTER        Kamailio's own log lines ($TV(Sn), microseconds), written as the
                    request is handled: the challenge (401) and the stored contact
    callout         the dial server simulator's record of its send (just before send())
    INVITE          Kamailio's onsend_route as it passes the INVITE on to the far party,
                    and Kamailio's log as the INVITE comes in from the client; SIPp's
                    message trace as a cross-check (its clock is read once per loop pass)
Kamailio runs with a copy of tests/sip/kamailio.cfg whose SIPLOG lines carry that time.
The callout's reference, in the same run: baresip (Debian's baresip-core, installed by
./dev deps --bench) registered at the same Kamailio as another account, its "dial" command
on its TCP control port stamped the same way, to the same far party.
The login figure contains the login service simulator's answer (a Python HTTP server):
its round trip is measured alone in the same run and shown beside it.

Every wait is bounded; every process stops by itself.
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed_cfg(src, dst):
    """A copy of Kamailio's configuration whose SIPLOG lines end in t=<wall clock, us>,
    plus a line for every INVITE as Kamailio sends it on."""
    with open(src, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r'(xlog\("L_\w+", "SIPLOG [^"]*?)\\n"\)', r'\1 t=$TV(Sn)\\n")', text)
    text += ('\nonsend_route {\n\tif (is_method("INVITE")) {\n'
             '\t\txlog("L_INFO", "SIPLOG onsend $rm to=$sndto(ip):$sndto(port) ci=$ci t=$TV(Sn)\\n");\n'
             '\t}\n}\n')
    with open(dst, "w", encoding="utf-8") as f:
        f.write(text)
    return dst


def kam_times(kam, pattern, unless=None):
    """The wall-clock times of Kamailio's SIPLOG lines that contain pattern (and not unless),
    in order."""
    out = []
    for line in kam.log_lines(pattern):
        if unless and unless in line:
            continue
        m = re.search(r" t=(\d+\.\d+)", line)
        if m:
            out.append(float(m.group(1)))
    return out


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.01)


def command_at(sock_path, code, payload):
    """Sends one WM_COPYDATA command on the command socket; returns (wall time just before
    the bytes went out, result)."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    try:
        s.connect(sock_path)
        data = struct.pack("<III", 1, code, len(payload)) + payload
        t = time.time()
        s.sendall(data)
        answer = b""
        while len(answer) < 4:
            d = s.recv(4 - len(answer))
            if not d:
                raise RuntimeError("command socket closed")
            answer += d
        return t, struct.unpack("<i", answer)[0]
    finally:
        s.close()


def http_round_trips(port, n):
    """Round trips of a login POST to the login service simulator over a fresh connection
    each, as the client makes them: the simulator's own share of the login figure."""
    body = b"callid=agent1&callsecret=secret1"
    req = (b"POST /index.php?module=interface&controller=soft&action=getims HTTP/1.1\r\n"
           b"Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        while s.recv(65536):
            pass
        s.close()
        times.append(time.perf_counter() - t0)
    return times


def threads_stat(pid):
    """(CPU seconds of the process from /proc/PID/stat, run time in ns summed over its live
    threads from schedstat, context switches summed over its live threads)."""
    tck = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / tck
    run_ns = switches = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run_ns += int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return cpu, run_ns, switches


def memory(pid):
    """(VmRSS KiB, private KiB, threads) of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    private = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        pass
    return rss, private, threads


def med(xs):
    return "median %.3f ms  min %.3f ms  max %.3f ms  (%d rounds)" % (
        statistics.median(xs), min(xs), max(xs), len(xs))


def start_baresip(work, kam, client_dir, say):
    """baresip registered at kam as the second account, or None when it is not installed."""
    from harness import STEP
    from baresip_ref import Baresip
    for attempt in range(3):  # its ports are picked free just before it binds them
        try:
            ua = Baresip(work, (kam.host, kam.port), "+8613800000002", "imsPass2",
                         os.path.join(client_dir, "hwconfig", "talk.wav"))
            break
        except FileNotFoundError:
            say("  reference: baresip not installed (./dev deps --bench)")
            return None
        except RuntimeError:
            if attempt == 2:
                raise
    try:
        wait_for(lambda: kam.registered().get("+8613800000002"), STEP, "baresip's registration")
    except RuntimeError:
        ua.stop()
        raise
    return ua


def baresip_callout(ua, work, kam, rtp):
    """One callout of baresip to the far number, hung up after the answer: dial command ->
    INVITE at Kamailio, in ms."""
    from sip_case import sp
    from harness import STEP
    far = sp.Sipp("far_uas", workdir=work, keys={"rtp_port": rtp.port}, timeout=60)
    try:
        kam.set_far_party(far.host, far.port)
        n_in = len(kam_times(kam, "INVITE to=%s" % sp.FAR_NUMBER))
        n_ok = len(kam.log_lines("reply 200 "))
        sent = ua.command("dial", "sip:%s@%s:%d" % (sp.FAR_NUMBER, kam.host, kam.port))
        t_in = wait_for(lambda: kam_times(kam, "INVITE to=%s" % sp.FAR_NUMBER)[n_in:], STEP,
                        "baresip's INVITE")[0]
        wait_for(lambda: len(kam.log_lines("reply 200 ")) > n_ok, STEP, "the far party's answer")
        time.sleep(0.3)
        ua.command("hangup")
        far.wait(STEP)
        return (t_in - sent) * 1000
    finally:
        far.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--call-seconds", type=float, default=25.0)
    ap.add_argument("--idle-seconds", type=float, default=30.0)
    ap.add_argument("--strace", metavar="FILE",
                    help="by hand only: trace the client's system calls (strace -f -ttt -T) from "
                         "after the login to the end into FILE (the figures then lose their meaning)")
    args = ap.parse_args()
    args.call_seconds = max(args.call_seconds, 20.0)
    build = os.path.abspath(args.build_dir)
    os.environ["DC_E2E_CLIENT"] = os.path.join(build, "src", "app", "ZURaziRorodi")
    os.environ["DC_E2E_CTL"] = os.path.join(build, "tools", "qvdialctl", "qvdialctl")
    os.environ["DC_E2E_ROOT"] = ROOT
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    sys.path.insert(0, HERE)
    from harness import ACCOUNT, SOCKET_NAME, STEP, Client, Sims, wait_until
    from sip_case import USER, sip_time, sp, write_wav
    from e2e_figures import WINDOW

    if not (sp.find_program("sipp") and sp.find_program("kamailio")):
        print("sip figures: sipp or kamailio not installed")
        return 0
    work = tempfile.mkdtemp(prefix="dcsipbench-")
    sims = Sims(start_voice=False)
    rtp = sp.RtpEventSink(talk_back=True, talk_payload=sp.pcmu_tone())
    kam = sp.Kamailio(work, cfg=timed_cfg(os.path.join(ROOT, "tests", "sip", "kamailio.cfg"),
                                          os.path.join(work, "kamailio-timed.cfg")))
    client = tracer = ua = None
    out = []

    def say(line):
        out.append(line)
        print(line, flush=True)

    try:
        conf = ("engine = sip\nsip_registrar = %s:%d\nsip_bind = 127.0.0.1\nregister_timeout = 3\n"
                "audio = file\nplay_file = talk.wav\n" % (kam.host, kam.port))
        # The product's default heartbeat (6 s), not the tests' 1 s.
        client = Client(sims, voice_conf=conf, heartbeat_interval=6)
        write_wav(os.path.join(client.dir, "hwconfig", "talk.wav"), 5.0, 8000)
        client.start()
        pid = client.proc.pid
        sock_path = os.path.join(client.run_dir, SOCKET_NAME)

        # Idle: started with the SIP engine, not logged in.
        time.sleep(1.0)
        rss, private, threads = memory(pid)
        say("sip resident memory, idle (before login)  %.2f MB  private %.2f MB  threads %d"
            % (rss / 1024.0, private / 1024.0, threads))

        # Login command -> contact stored at Kamailio.
        registration, http_part, first_reg, auth_part = [], [], [], []
        for i in range(args.rounds):
            t_cmd, result = command_at(sock_path, WINDOW["DC_COPYDATA_LOGIN"],
                                       ("%s#%s" % (ACCOUNT["callid"], ACCOUNT["callsecret"])).encode())
            if result != 1:
                raise RuntimeError("login refused: %r" % result)
            # The first contact stored after the command (an unregistration, expires=0,
            # is logged the same way).
            ok = wait_for(lambda: next((t for t in kam_times(kam, "REGISTER ok aor=%s" % USER, "expires=0 ")
                                        if t > t_cmd), None), STEP, "the registration")
            registration.append((ok - t_cmd) * 1000)
            posts = [r["time"] for r in sims.login.records()]
            challenges = [t for t in kam_times(kam, "REGISTER challenge aor=%s" % USER) if t > t_cmd]
            if posts and posts[-1] > t_cmd:
                http_part.append((posts[-1] - t_cmd) * 1000)
                if challenges:
                    first_reg.append((challenges[0] - posts[-1]) * 1000)
            if challenges:
                auth_part.append((ok - challenges[0]) * 1000)
            sims.dial_wait(cmd="login", n=i + 1)
            sims.dial_wait(cmd="tget", n=i + 1)
            if i + 1 < args.rounds:
                client.logout()
                if not kam.wait_registered(USER, False, STEP):
                    raise RuntimeError("no unregistration")
                sims.dial_wait(cmd="quit", n=i + 1)
                wait_until(lambda: client.log_count("收到quit主动退出响应") >= i + 1 or None, STEP, "quit answered")
                time.sleep(0.2)
        http_alone = [t * 1000 for t in http_round_trips(sims.login.port, 20)]
        say("sip login command -> registered at Kamailio  %s" % med(registration))
        if http_part:
            say("  of it: command -> HTTP login at the login service  %s" % med(http_part))
        if first_reg:
            say("  of it: HTTP login -> first REGISTER (challenged)  %s" % med(first_reg))
        if auth_part:
            say("  of it: challenge -> authenticated REGISTER stored  %s" % med(auth_part))
        say("  reference: login service simulator, POST round trip alone  %s" % med(http_alone))

        tracer = None
        if args.strace:
            import subprocess
            tracer = subprocess.Popen(["strace", "-f", "-ttt", "-T", "-o", os.path.abspath(args.strace),
                                       "-p", str(pid)], stdin=subprocess.DEVNULL)
            time.sleep(1.0)
        # Registered and idle: CPU and wake-ups over the window, then memory.
        time.sleep(3.0)
        beats0 = len(sims.dial.records())
        c0, n0, s0 = threads_stat(pid)
        w0 = time.monotonic()
        time.sleep(args.idle_seconds)
        c1, n1, s1 = threads_stat(pid)
        wall = time.monotonic() - w0
        beats = sum(1 for r in sims.dial.records()[beats0:] if r.get("cmd") == "tget")
        say("sip idle CPU, registered  %.3f CPU-seconds over %.0f s  (schedstat %.2f ms, %d context switches, "
            "%d heartbeats)" % (c1 - c0, wall, (n1 - n0) / 1e6, s1 - s0, beats))
        rss, private, threads = memory(pid)
        say("sip resident memory, registered  %.2f MB  private %.2f MB  threads %d"
            % (rss / 1024.0, private / 1024.0, threads))

        # Calls: callout on the wire -> INVITE at Kamailio and at the far party; each round
        # also one callout of baresip, so that both meet the same load on the machine.
        at_proxy, at_far, at_sipp, ref = [], [], [], []
        ua = start_baresip(work, kam, client.dir, say)
        cpu_share = rss_call = None
        for i in range(args.rounds):
            last = i + 1 == args.rounds
            far = sp.Sipp("far_uas", workdir=work, keys={"rtp_port": rtp.port},
                          timeout=int(args.call_seconds) + 60)
            kam.set_far_party(far.host, far.port)
            n_sent = len(sims.dial.sent())
            n_in, n_out = len(kam_times(kam, "INVITE to=%s" % sp.FAR_NUMBER)), len(kam_times(kam, "onsend INVITE"))
            sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"], "callee": sp.FAR_NUMBER,
                                    "price": "1", "money": "10"})
            # Just before the bytes go out: after the send, this thread waits for Python's
            # lock while the client is already at work, and the clock would start late.
            sent = sims.dial.sent(n_sent)[0]["started"]
            sims.dial_wait(cmd="session_start", n=i + 1)
            t_in = kam_times(kam, "INVITE to=%s" % sp.FAR_NUMBER)[n_in]
            t_out = kam_times(kam, "onsend INVITE")[n_out]
            at_proxy.append((t_in - sent) * 1000)
            at_far.append((t_out - sent) * 1000)
            t_sipp = sip_time(far.messages(), "INVITE")
            if t_sipp:
                at_sipp.append((t_sipp - sent) * 1000)
            if last:
                time.sleep(1.0)
                r0, p0 = rtp.packets, rtp.sent
                c0, n0, s0 = threads_stat(pid)
                w0 = time.monotonic()
                peak = (0, 0, 0)
                while time.monotonic() - w0 < args.call_seconds:
                    time.sleep(1.0)
                    peak = max(peak, memory(pid))
                c1, n1, s1 = threads_stat(pid)
                wall = time.monotonic() - w0
                cpu_share = 100.0 * (c1 - c0) / wall
                rss_call = peak
                say("sip CPU in a call (PCMU both ways, file mode)  %.2f %% of one core over %.0f s  "
                    "(schedstat %.2f %%, %.0f context switches/s; RTP %d packets to the far end, %d from it)"
                    % (cpu_share, wall, 100.0 * (n1 - n0) / 1e9 / wall, (s1 - s0) / wall,
                       rtp.packets - r0, rtp.sent - p0))
                say("sip resident memory, in a call  %.2f MB  private %.2f MB  threads %d"
                    % (peak[0] / 1024.0, peak[1] / 1024.0, peak[2]))
            sims.dial.send_command({"cmd": "calloff", "caller": ACCOUNT["display"], "callee": sp.FAR_NUMBER})
            sims.dial_wait(cmd="session_end", n=i + 1)
            far.wait(STEP)
            far.stop()
            time.sleep(0.5)  # the line is freed just after the end is reported
            if ua is not None:
                ref.append(baresip_callout(ua, work, kam, rtp))
        say("sip callout on the wire -> INVITE at the far party  %s" % med(at_far))
        say("  of it: callout -> INVITE at Kamailio (the client's own)  %s" % med(at_proxy))
        if at_sipp:
            say("  cross-check: callout -> INVITE in SIPp's message trace  %s" % med(at_sipp))
        if ref:
            say("  reference: baresip, dial command on its TCP control port -> INVITE at Kamailio  %s"
                % med(ref))
            say("  ratio: dial client / baresip (medians)  %.2f"
                % (statistics.median(at_proxy) / statistics.median(ref)))
        return 0
    finally:
        if ua is not None:
            ua.stop()
        if tracer is not None:
            tracer.terminate()
            tracer.wait(10)
        if client is not None:
            client.kill()
            client.cleanup()
        kam.stop()
        rtp.close()
        sims.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
