#!/usr/bin/env python3
"""One working day of the dial client, narrated: ./dev demo

Builds the native client and qvdialctl (build/debug, those two targets only), starts the
login service, dial server and voice switch simulators on free loopback ports, writes a
configuration beside a copy of the client in a fresh folder under the system's temporary
folder, starts the client and walks through a day: login, account fetched, voice online,
dial server connection, an outgoing call that rings, connects and ends, an incoming call that
is answered, DTMF digits, a line conflict, logout, exit. Then it stops everything and says
where the log is. Every step has a deadline; the whole walk takes well under a minute.

    python3 sim/demo.py [--no-build] [--build-dir DIR] [--pause SECONDS]
"""
import argparse
import os
import subprocess
import sys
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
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
    import tempfile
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

        n.step("Start the dial client: single instance, main module, command window")
        started = time.monotonic()
        client.start()
        n.say("command window ready after %.0f ms (socket %s)"
              % ((time.monotonic() - started) * 1000, client.run_dir))
        n.log()

        n.step("The desktop application logs the agent in:  qvdialctl login agent1 secret1")
        n.say("result %d (handed to the dial module)" % client.login())
        rec = sims.login.wait_requests(1, timeout=10)
        n.say("login service got POST %s  body %r" % (rec["path"].split("?")[0], rec["body"]))
        client.wait_log("Post返回值0")
        n.say("account fetched: company c100, id6d 600001, voice account +8613800000001")
        n.log()

        n.step("Voice account online")
        n.say("switch: " + sims.voice_wait("REGISTER +"))
        client.wait_log("iNewStatus = 1, iReason = 0")
        n.log()

        n.step("Connected to the dial server, logged in, heartbeating")
        login = sims.dial_wait(cmd="login")
        n.say("dial server got login  %s" % login["body"])
        beat = sims.dial_wait(cmd="tget", since=login["index"])
        n.say("dial server got heartbeat  %s  (every 2 s)" % beat["body"])
        n.log()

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

        n.step("The server tries another callout while the line is busy")
        sims.dial.send_command({"cmd": "callout", "caller": display, "callee": "13911111111",
                                "price": "1", "money": "10"})
        n.say("dial server got " + sims.dial_wait(cmd="callconflict")["body"])
        n.log()

        n.step("The server hangs up the incoming call: calloff")
        sims.dial.send_command({"cmd": "calloff", "caller": caller_in, "callee": display})
        n.say("dial server got " + sims.dial_wait(cmd="session_end", n=2)["body"])
        n.log()

        n.step("The desktop application logs the agent out:  qvdialctl logout agent1 secret1")
        n.say("result %d" % client.logout())
        n.say("switch: " + sims.voice_wait("UNREGISTER"))
        n.say("dial server got " + sims.dial_wait(cmd="quit")["body"] + " and answered it")
        client.wait_log("收到quit主动退出响应")
        n.log()

        n.step("Exit:  qvdialctl exit  (File / Exit of the hidden window)")
        n.say("client ended with exit code %d" % client.exit())
        n.log()
        ok = True
    except AssertionError as e:
        print("\ndemo: a step did not happen in time: %s" % e, file=sys.stderr)
    finally:
        client.kill()
        sims.stop()
    print("\nThe client's log: %s" % client.log_path)
    print("Its folder (configuration, voice SDK log.txt): %s" % folder)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
