#!/usr/bin/env python3
"""One working day of the dial client, narrated: ./dev demo

Builds the native client and qvdialctl (build/debug, those two targets only), starts the
login service and dial server simulators on free loopback ports, writes a configuration
beside a copy of the client in a fresh folder under the system's temporary folder, starts
the client and walks through a day, step by step.

By default the client's voice engine is the SIP softphone (voice.conf `engine = sip`), and
the SIP side is real, all on 127.0.0.1: Kamailio as registrar and proxy, SIPp as the far
party that answers the callout and as the caller of the incoming call, RTP listeners that
count what the far ends got and read the DTMF events (tests/sip/). The walk: login, account
fetched, REGISTER at Kamailio (challenge, then 200), dial server connection, an outgoing
call through the proxy that rings and is answered, RTP flowing, DTMF digits arriving at the
far end as RFC 2833 telephone events, a line conflict, the call ended by the server, an
incoming call answered and ended by the caller, logout (the contact leaves the registrar),
exit. Kamailio and SIPp come from ./dev deps (packages kamailio, sip-tester); without them
the demo says so and shows the voice switch day instead.

With --switch the voice engine is the voice switch simulator's client instead: login,
account fetched, voice online, dial server connection, an outgoing call that rings,
connects and ends, an incoming call that is answered, DTMF digits, a line conflict, logout,
exit.

Either way it stops everything at the end and says where the logs are. Every step has a
deadline; the whole walk takes well under a minute.

    python3 sim/demo.py [--switch] [--no-build] [--build-dir DIR] [--pause SECONDS]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        if os.path.abspath(build_dir) == os.path.join(ROOT, "build", "debug"):
            cmd = ["cmake", "--preset", "debug"]
        else:
            cmd = ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug"]
        print("== configuring: " + " ".join(cmd), flush=True)
        subprocess.run(cmd, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    cmd = ["cmake", "--build", build_dir, "--target", "ZURaziRorodi", "qvdialctl",
           "-j", os.environ.get("JOBS", "2")]
    print("== building: " + " ".join(cmd), flush=True)
    subprocess.run(cmd, cwd=ROOT, check=True)


class Narrator:
    def __init__(self, client, pause):
        self.client = client
        self.pause = pause
        self.t0 = time.monotonic()
        self.seen = 0
        self.step_no = 0

    def step(self, title):
        self.step_no += 1
        bold, plain = ("\033[1m", "\033[0m") if sys.stdout.isatty() else ("", "")
        print("\n%s[%5.1fs] %d. %s%s" % (bold, time.monotonic() - self.t0, self.step_no, title, plain),
              flush=True)

    def say(self, text):
        print("         " + text, flush=True)

    # ---- the steps both days share

    def start_client(self):
        self.step("Start the dial client: single instance, main module, command window")
        started = time.monotonic()
        self.client.start()
        self.say("command window ready after %.0f ms (socket %s)"
                 % ((time.monotonic() - started) * 1000, self.client.run_dir))
        self.log()

    def log_in(self, sims, account, timeout):
        self.step("The desktop application logs the agent in:  echo secret1 | qvdialctl login agent1 -")
        self.say("result %d (handed to the dial module)" % self.client.login())
        rec = sims.login.wait_requests(1, timeout=timeout)
        self.say("login service got POST %s  body %r" % (rec["path"].split("?")[0], rec["body"]))
        self.client.wait_log("Post返回值0")
        self.say("account fetched: company c100, id6d 600001, voice account %s" % account)
        self.log()

    def dial_server_up(self, sims):
        self.step("Connected to the dial server, logged in, heartbeating")
        login = sims.dial_wait(cmd="login")
        self.say("dial server got login  %s" % login["body"])
        beat = sims.dial_wait(cmd="tget", since=login["index"])
        self.say("dial server got heartbeat  %s  (every 2 s)" % beat["body"])
        self.log()

    def line_busy(self, sims, display):
        self.step("The server tries another callout while the line is busy")
        sims.dial.send_command({"cmd": "callout", "caller": display, "callee": "13911111111",
                                "price": "1", "money": "10"})
        self.say("dial server got " + sims.dial_wait(cmd="callconflict")["body"])
        self.log()

    def quit_and_exit(self, sims):
        self.say("dial server got " + sims.dial_wait(cmd="quit")["body"] + " and answered it")
        self.client.wait_log("收到quit主动退出响应")
        self.log()
        self.step("Exit:  qvdialctl exit  (File / Exit of the hidden window)")
        self.say("client ended with exit code %d" % self.client.exit())
        self.log()

    def log(self):
        """Prints the client's log lines written since the last call."""
        lines = self.client.log_lines()
        for line in lines[self.seen:]:
            # "date time [level] [thread] text" -> "[level] text"
            parts = line.split(" ", 4)
            text = parts[4] if len(parts) == 5 else line
            level = parts[2] if len(parts) == 5 else ""
            print("           log %-7s %s" % (level, text), flush=True)
        self.seen = len(lines)
        if self.pause:
            time.sleep(self.pause)


def switch_day(pause):
    """The day with the voice switch simulator as the voice side; 0 when every step came."""
    from harness import ACCOUNT, Client, Sims, wait_until  # noqa: E402

    display, callee, caller_in = ACCOUNT["display"], "13900000000", "13700000000"
    sims = Sims()
    folder = tempfile.mkdtemp(prefix="dialclient-demo-")
    client = Client(sims, folder=folder, login_interval=2, heartbeat_interval=2,
                    connect_interval=2, rcs_interval=2)
    n = Narrator(client, pause)
    ok = False
    try:
        n.step("Simulators up on loopback")
        n.say("login service  http://127.0.0.1:%d   (knows agent1 / secret1)" % sims.login.port)
        n.say("dial server    127.0.0.1:%d" % sims.dial.port)
        n.say("voice switch   127.0.0.1:%d" % sims.voice.port)
        n.say("client folder  %s  (ZURaziRorodi.xml, ZURaziRorodiLogger.config, hwconfig/voice.conf)"
              % folder)

        n.start_client()
        n.log_in(sims, "+8613800000001", 10)

        n.step("Voice account online")
        n.say("switch: " + sims.voice_wait("REGISTER +"))
        client.wait_log("iNewStatus = 1, iReason = 0")
        n.log()

        n.dial_server_up(sims)

        n.step("The server places a call: callout to %s (the far end hangs up after 2 s)" % callee)
        sims.voice_cmd("rule %s hangup 2" % callee)
        pid = sims.dial.send_command({"cmd": "callout", "caller": display, "callee": callee,
                                      "price": "0.1", "money": "10"})
        sims.dial_wait(direction=2, packet_id=pid)
        n.say("acknowledged at once (empty response with the request's PacketID)")
        n.say("switch: " + sims.voice_wait("CALL o"))
        n.say("dial server got " + sims.dial_wait(cmd="session_alerting")["body"])
        start = sims.dial_wait(cmd="session_start")
        n.say("dial server got " + start["body"])
        end = sims.dial_wait(cmd="session_end", timeout=15)
        n.say("dial server got " + end["body"])
        n.log()

        n.step("An incoming call from %s" % caller_in)
        ref, callin = sims.offer_call(caller_in)
        n.say("switch offers call %s" % ref)
        n.say("dial server got " + callin["body"])
        sims.dial.send_command({"cmd": "callon", "caller": caller_in, "callee": display,
                                "price": "1", "money": "5"})
        n.say("server answers it with callon; switch: " + sims.voice_wait("ACCEPT " + ref))
        start_in = sims.dial_wait(cmd="session_start", n=2)
        n.say("dial server got " + start_in["body"])
        n.log()

        n.step("DTMF during the call: senddtmf 123#")
        sims.dial.send_command({"cmd": "senddtmf", "session_id": start_in["json"]["session_id"],
                                "number": "123#"})
        wait_until(lambda: sims.voice_digits(ref) == "123#", 10, "DTMF")
        n.say("switch received digits %r (200 ms apart)" % sims.voice_digits(ref))
        n.log()

        n.line_busy(sims, display)

        n.step("The server hangs up the incoming call: calloff")
        sims.dial.send_command({"cmd": "calloff", "caller": caller_in, "callee": display})
        n.say("dial server got " + sims.dial_wait(cmd="session_end", n=2)["body"])
        n.log()

        n.step("The desktop application logs the agent out:  qvdialctl logout agent1 secret1")
        n.say("result %d" % client.logout())
        n.say("switch: " + sims.voice_wait("UNREGISTER"))
        n.quit_and_exit(sims)
        ok = True
    except AssertionError as e:
        print("\ndemo: a step did not happen in time: %s" % e, file=sys.stderr)
    finally:
        client.kill()
        sims.stop()
    print("\nThe client's log: %s" % client.log_path)
    print("Its folder (configuration, voice SDK log.txt): %s" % folder)
    return 0 if ok else 1


def missing_sip_programs():
    """The SIP far side's programs that are not installed."""
    import sippeers as sp  # noqa: E402
    return [name for name in ("kamailio", "sipp") if not sp.find_program(name)]


class SipTrace:
    """What one SIPp run sent and received, told from the far party's side, a part at a
    time."""

    def __init__(self, sipp):
        self.sipp = sipp
        self.seen = 0

    def new(self, until=None, timeout=0.0):
        """The messages since the last call as one short line:
        "got INVITE, sent 100 Trying, ...". With until ("got ACK"), waits up to timeout
        seconds for that message first: SIPp writes its trace as the messages pass, and
        on a busy machine the last of them can still be on its way."""
        from sip_case import sip_messages  # noqa: E402
        deadline = time.monotonic() + timeout
        while True:
            messages = sip_messages(self.sipp.messages())
            parts = []
            for sent, text in messages[self.seen:]:
                first = text.splitlines()[0] if text else "?"
                words = first.split()
                if first.startswith("SIP/2.0") and len(words) >= 2:
                    short = " ".join(words[1:])              # "200 OK"
                else:
                    short = words[0] if words else first     # "INVITE"
                parts.append(("sent " if sent else "got ") + short)
            if until is None or until in parts or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        self.seen = len(messages)
        return ", ".join(parts)


class KamailioLog:
    """Kamailio's routing lines (SIPLOG), a part at a time."""

    def __init__(self, kam):
        self.kam = kam
        self.seen = 0

    def new(self, until=None, timeout=5.0):
        """The lines since the last call, each with what the registrar answered a REGISTER,
        and the replies Kamailio relayed gathered in one line. With until, first waits (up
        to timeout) for a fresh line containing it: the registrar stores a binding before
        it writes the line, so a binding seen in its table can come ahead of its line."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.kam.log_lines()
            if (until is None or any(until in l for l in lines[self.seen:])
                    or time.monotonic() >= deadline):
                break
            time.sleep(0.05)
        fresh = lines[self.seen:]
        self.seen = len(lines)
        out, replies = [], []
        for line in fresh:
            if line.startswith("reply "):
                replies.append(line.split(" for ")[0][len("reply "):])
            elif line.startswith("REGISTER "):
                answer = ("401 Unauthorized (digest challenge)" if " challenge " in line
                          else "200 OK" if " ok " in line else "403 Forbidden")
                out.append("%s  -> %s" % (line, answer))
            else:
                out.append(line)
        if replies:
            out.append("relayed back: " + ", ".join(replies))
        return out


def sip_day(pause):
    """The day with the SIP engine against Kamailio and SIPp; 0 when every step came."""
    from harness import ACCOUNT, SLOW, STEP, Client, Sims, wait_until  # noqa: E402
    from sip_case import USER, sp, voice_conf  # noqa: E402

    display, caller_in = ACCOUNT["display"], "13700000000"
    # Every SIPp run gives up by itself: long enough for the walk at its slowest pace.
    sipp_timeout = int(40 + 12 * pause)
    sims = Sims(start_voice=False)
    folder = tempfile.mkdtemp(prefix="dialclient-demo-")
    work = os.path.join(folder, "sip")
    rtp_out = sp.RtpEventSink(talk_back=True)   # the far end of the callout
    rtp_in = sp.RtpEventSink(talk_back=True)    # the caller of the incoming call
    kam = far = caller = client = None
    ok = False
    try:
        kam = sp.Kamailio(work)
        far = sp.Sipp("far_uas", workdir=work, keys={"rtp_port": rtp_out.port},
                      variables={"answer_ms": 800}, timeout=sipp_timeout)
        kam.set_far_party(far.host, far.port)
        client = Client(sims, folder=folder, login_interval=2, heartbeat_interval=2,
                        connect_interval=2, rcs_interval=2, voice_conf=voice_conf(kam))
        n = Narrator(client, pause)
        kamlog = KamailioLog(kam)
        far_trace = SipTrace(far)

        n.step("Simulators and the SIP far side up on loopback")
        n.say("login service  http://127.0.0.1:%d   (knows agent1 / secret1)" % sims.login.port)
        n.say("dial server    127.0.0.1:%d" % sims.dial.port)
        n.say("Kamailio       %s  (UDP and TCP): registrar of %s, proxy" % (kam.uri, USER))
        n.say("far party      SIPp far_uas on 127.0.0.1:%d answers calls to %s; its RTP "
              "listener 127.0.0.1:%d" % (far.port, sp.FAR_NUMBER, rtp_out.port))
        n.say("client folder  %s  (ZURaziRorodi.xml, ZURaziRorodiLogger.config, hwconfig/voice.conf)"
              % folder)
        n.say("voice.conf     " + voice_conf(kam).strip().replace("\n", "; "))

        n.start_client()
        n.log_in(sims, USER, STEP)

        n.step("SIP registration of %s at Kamailio" % USER)
        if not kam.wait_registered(USER, True, STEP):
            raise AssertionError("no contact of %s at the registrar within %.0fs"
                                 % (USER, STEP))
        for line in kamlog.new(until="REGISTER ok "):
            n.say("Kamailio: " + line)
        n.say("registrar holds %s -> %s" % (USER, ", ".join(kam.registered()[USER])))
        client.wait_log("iNewStatus = 1, iReason = 0")
        n.log()

        n.dial_server_up(sims)

        n.step("The server places a call: callout to %s (the far party answers after 0.8 s)"
               % sp.FAR_NUMBER)
        pid = sims.dial.send_command({"cmd": "callout", "caller": display, "callee": sp.FAR_NUMBER,
                                      "price": "1", "money": "10"})
        sims.dial_wait(direction=2, packet_id=pid)
        n.say("acknowledged at once (empty response with the request's PacketID)")
        n.say("dial server got " + sims.dial_wait(cmd="session_alerting")["body"])
        start = sims.dial_wait(cmd="session_start")
        answered = time.monotonic()
        n.say("dial server got " + start["body"])
        for line in kamlog.new():
            n.say("Kamailio: " + line)
        n.say("far party: " + far_trace.new(until="got ACK", timeout=STEP))
        got = rtp_out.wait_packets(50, STEP)
        if got < 50:
            raise AssertionError("the far end got %d RTP packets, not 50, within %.0fs" % (got, STEP))
        n.say("RTP flowing: the far end got %d packets (payload types %s) in the call's first "
              "%.1f s, and talked back with %d" % (got, rtp_out.payload_types(),
                                                   time.monotonic() - answered, rtp_out.sent))
        n.log()

        n.step("DTMF during the call: senddtmf 123#")
        sims.dial.send_command({"cmd": "senddtmf", "session_id": start["json"]["session_id"],
                                "number": "123#"})
        digits = rtp_out.wait_digits("123#", STEP)
        if digits != "123#":
            raise AssertionError("the far end read DTMF %r, not '123#'" % digits)
        wait_until(lambda: all(e[3] for e in rtp_out.events()), STEP, "the end of the last DTMF event")
        n.say("the far end read %r from RFC 2833 telephone events (payload type 101):" % digits)
        n.say("  " + ", ".join("%s %d ms%s" % (sp.EVENT_CHARS[code], duration // 8,
                                               " (end)" if ended else "")
                               for code, _volume, duration, ended in rtp_out.events()))
        n.log()

        n.line_busy(sims, display)

        n.step("The server ends the call: calloff")
        sims.dial.send_command({"cmd": "calloff", "caller": display, "callee": sp.FAR_NUMBER})
        n.say("dial server got " + sims.dial_wait(cmd="session_end")["body"])
        code = far.wait(STEP)
        if code != 0:
            raise AssertionError("the far party ended with %s:\n%s" % (code, far.report()))
        for line in kamlog.new():
            n.say("Kamailio: " + line)
        n.say("far party: " + far_trace.new() + "; SIPp ended with 0 (call complete)")
        n.say("in all the far end got %d RTP packets: %d of audio (PCMU), %d of DTMF events"
              % (rtp_out.packets, len(rtp_out.payloads(0)), len(rtp_out.payloads(101))))
        rtp_out.close()
        n.log()

        n.step("An incoming call from %s through Kamailio" % caller_in)
        for attempt in range(5):
            since = len(sims.dial.records())
            caller = sp.Sipp("caller_uac", workdir=work, remote=(kam.host, kam.port),
                             service=USER, keys={"caller": caller_in, "rtp_port": rtp_in.port},
                             variables={"talk_ms": 2000}, timeout=sipp_timeout)
            callin = sims.dial.wait_for(cmd="callin", since=since, timeout=2 * SLOW)
            if callin is not None:
                break
            # Right after a call ends the line can still be taken for a moment, and an
            # invitation then is turned down; the caller calls again, as a person would.
            n.say("the line was still taken; the caller tries again")
            caller.stop()
        else:
            raise AssertionError("no callin for the incoming call after 5 attempts")
        caller_trace = SipTrace(caller)
        for line in kamlog.new():
            n.say("Kamailio: " + line)
        n.say("dial server got " + callin["body"])
        sims.dial.send_command({"cmd": "callon", "caller": caller_in, "callee": display,
                                "price": "1", "money": "5"})
        n.say("server answers it with callon")
        start_in = sims.dial_wait(cmd="session_start", n=2)
        n.say("dial server got " + start_in["body"])
        n.say("caller: " + caller_trace.new())
        n.log()

        n.step("The caller hangs up after 2 s of talk: BYE from the far end")
        n.say("dial server got " + sims.dial_wait(cmd="session_end", n=2)["body"])
        code = caller.wait(STEP)
        if code != 0:
            raise AssertionError("the caller ended with %s:\n%s" % (code, caller.report()))
        for line in kamlog.new():
            n.say("Kamailio: " + line)
        n.say("caller: " + caller_trace.new() + "; SIPp ended with 0 (call complete)")
        n.say("the caller got %d RTP packets from the agent during the call" % rtp_in.packets)
        rtp_in.close()
        n.log()

        n.step("The desktop application logs the agent out:  qvdialctl logout agent1 secret1")
        n.say("result %d" % client.logout())
        if not kam.wait_registered(USER, False, STEP):
            raise AssertionError("%s still registered %.0fs after logout" % (USER, STEP))
        for line in kamlog.new(until="expires=0 "):
            n.say("Kamailio: " + line)
        n.say("registrar holds no contact of %s any more" % USER)
        n.quit_and_exit(sims)
        ok = True
    except (AssertionError, RuntimeError) as e:
        print("\ndemo: a step did not happen in time: %s" % e, file=sys.stderr)
    finally:
        if client is not None:
            client.kill()
        for part in (caller, far, kam):
            if part is not None:
                part.stop()
        rtp_out.close()
        rtp_in.close()
        sims.stop()
    if client is not None:
        print("\nThe client's log: %s" % client.log_path)
    print("Its folder (configuration, voice SDK log.txt): %s" % folder)
    print("The SIP side (kamailio.log, SIPp message traces): %s" % work)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--switch", action="store_true",
                        help="the day with the voice switch simulator instead of SIP")
    parser.add_argument("--no-build", action="store_true", help="use the programs as built")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "debug"))
    parser.add_argument("--pause", type=float, default=1.0,
                        help="seconds to pause after each step so a person can follow (0-5)")
    args = parser.parse_args()
    pause = min(max(args.pause, 0.0), 5.0)
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)
    client_exe = os.path.join(build_dir, "src", "app", "ZURaziRorodi")
    ctl_exe = os.path.join(build_dir, "tools", "qvdialctl", "qvdialctl")
    for p in (client_exe, ctl_exe):
        if not os.path.exists(p):
            sys.exit("demo: %s is missing; build it first (or drop --no-build)" % p)

    os.environ.update(DC_E2E_CLIENT=client_exe, DC_E2E_CTL=ctl_exe, DC_E2E_EMULATOR="",
                      DC_E2E_ROOT=ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "sip"))
    if args.switch:
        return switch_day(pause)
    missing = missing_sip_programs()
    if missing:
        print("demo: %s not installed: the SIP working day needs Kamailio and SIPp (Debian "
              "packages kamailio and sip-tester; ./dev deps installs them).\n"
              "demo: showing the working day with the voice switch simulator instead."
              % " and ".join(missing), file=sys.stderr, flush=True)
        return switch_day(pause)
    return sip_day(pause)


if __name__ == "__main__":
    sys.exit(main())
