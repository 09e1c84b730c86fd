"""End-to-end harness: the real dial client against the three simulators.

Each test gets its own folder with a copy of the client, its configuration, the logger
configuration and the voice engine's hwconfig/voice.conf, and (natively) its own private
runtime folder for the command socket, so tests never meet each other's instance. The
simulators run in this Python process on free loopback ports.

Where the programs are comes from the environment that tests/e2e/CMakeLists.txt sets:
    DC_E2E_CLIENT    the ZURaziRorodi program of the build
    DC_E2E_CTL       the qvdialctl program of the build
    DC_E2E_EMULATOR  "wine" for a Windows build, empty natively
    DC_E2E_ROOT      the source tree (for sim/)
    DC_E2E_CLOCKSHIFT  natively, the LD_PRELOAD library that moves the wall clock
                     (tests/support/clockshift.c); Client(env=...) starts the client with it
Run by hand: DC_E2E_CLIENT=build/debug/src/app/ZURaziRorodi DC_E2E_CTL=... python3 -m unittest -v test_working_day

Every wait is bounded: wait_until polls a condition up to a deadline and fails the test with
what it waited for. Nothing sleeps for a fixed time to "let things settle".
"""
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import logging
import unittest

logging.basicConfig(level=logging.WARNING)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("DC_E2E_ROOT") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "sim"))

from dial_server import DialServer  # noqa: E402
from login_service import LoginService  # noqa: E402
from voice_switch import VoiceSwitch  # noqa: E402


def _default_build(name):
    for preset in ("debug", "release"):
        for sub in ("src/app", "tools/qvdialctl"):
            path = os.path.join(ROOT, "build", preset, sub, name)
            if os.path.exists(path):
                return path
    return ""


CLIENT = os.environ.get("DC_E2E_CLIENT") or _default_build("ZURaziRorodi")
CTL = os.environ.get("DC_E2E_CTL") or _default_build("qvdialctl")
CLOCKSHIFT = os.environ.get("DC_E2E_CLOCKSHIFT") or next(
    (p for p in (os.path.join(ROOT, "build", preset, "tests", "support", "libdc_clockshift.so")
                 for preset in ("debug", "release")) if os.path.exists(p)), "")
EMULATOR = shlex.split(os.environ.get("DC_E2E_EMULATOR", ""))
# The client is a sanitizer build (figures of memory and volume mean nothing there).
SANITIZED = bool(os.environ.get("DC_E2E_SANITIZED"))
WINE = bool(EMULATOR) or CLIENT.lower().endswith(".exe")

# Wine starts processes slowly (a cold wine64 process takes seconds); natively they are fast.
SLOW = 6.0 if WINE else 1.0
START_TIMEOUT = 90.0 if WINE else 10.0
STEP = 10.0 * SLOW          # default deadline of one expected event

ACCOUNT = {"callid": "agent1", "callsecret": "secret1", "company_id": "c100", "id6d": "600001",
           "ims": "8613800000001", "pwd": "imsPass1", "display": "02100000001"}

MUTEX = "1AE10684-2C02-4862-AB5C-DA5C4F5FE287"
SOCKET_NAME = "ZURAZIRORODIWNDCLASS.qvdialclientwindow"


def native_only(reason="runs natively only (Wine process starts are slow)"):
    return unittest.skipIf(WINE, reason)


def wait_until(predicate, timeout=STEP, what="a condition", interval=0.02):
    """Polls predicate until it returns a true value and returns that value; fails the test
    with `what` after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def ctl_status(client):
    """`qvdialctl status` of a running client: its one line of JSON, parsed."""
    r = subprocess.run(EMULATOR + [CTL, "status"], env=client.env, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("qvdialctl status exited %d: %s" % (r.returncode, r.stderr.decode("utf-8", "replace")))
    text = r.stdout.decode("utf-8")
    if len(text.strip().splitlines()) != 1:
        raise AssertionError("qvdialctl status printed other than one line: %r" % text)
    return json.loads(text)


def status_until(client, predicate, what):
    """Polls `qvdialctl status` until predicate(doc) holds, as a script after `qvdialctl
    login` does; returns that document."""
    box = {}

    def check():
        box["doc"] = ctl_status(client)
        return predicate(box["doc"])
    try:
        wait_until(check, STEP, what, interval=0.2)
    except AssertionError:
        raise AssertionError("%s; last status: %s" % (what, json.dumps(box.get("doc"), indent=1)))
    return box["doc"]


def free_port():
    """A loopback port that nothing listens on right now (for a simulator started later)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sims:
    """The login service, the dial server and the voice switch on free loopback ports (or
    on free ports of host, an address of a network namespace the caller is in)."""

    def __init__(self, start_voice=True, voice_port=0, host="127.0.0.1"):
        self.host = host
        self.login = LoginService(host=host, control_port=None, accounts={
            ACCOUNT["callid"]: {k: v for k, v in ACCOUNT.items() if k != "callid"},
            "agent2": {"callsecret": "secret2", "company_id": "c100", "id6d": "600002",
                       "ims": "+8613800000002", "pwd": "imsPass2", "display": "02100000002"},
        }).start()
        self.dial = DialServer(host=host, control_port=None).start()
        self.voice_port = voice_port or free_port()
        self.voice = None
        if start_voice:
            self.start_voice()

    def start_voice(self):
        self.voice = VoiceSwitch(port=self.voice_port, control_port=None, ring_delay=0.1,
                                 answer_delay=0.2).start()
        return self.voice

    def voice_cmd(self, line):
        """One control command of the voice switch; fails the test when it is refused."""
        reply = self.voice.control(line)
        if not reply.get("ok"):
            raise AssertionError("voice switch %r: %s" % (line, reply))
        return reply

    def voice_events(self):
        return self.voice_cmd("events")["events"]

    def voice_digits(self, ref):
        """The DTMF digits the switch received for call ref."""
        return self.voice_cmd("dtmf " + ref)["digits"]

    def voice_wait(self, text, timeout=STEP):
        """Waits for a voice switch event containing text; returns it."""
        return wait_until(lambda: next((e for e in self.voice_events() if text in e), None),
                          timeout, "voice switch event %r" % text)

    def offer_call(self, number, attempts=5):
        """An incoming call from number that the client reports with "callin"; returns
        (switch call ref, callin record). Right after a call ends, the client's line may
        still be taken for a moment (the session end is reported before the line is freed),
        and an invitation seen then is ignored by design; the caller then gives up (hangs up)
        and calls again, as a person would."""
        for _ in range(attempts):
            since = len(self.dial.records())
            ref = self.voice_cmd("offer " + number)["ref"]
            rec = self.dial.wait_for(cmd="callin", since=since, timeout=2 * SLOW)
            if rec is not None:
                return ref, rec
            # The caller gives up; the client may have turned the call down already.
            reply = self.voice.control("hangup " + ref)
            if not reply.get("ok") and "no call" not in str(reply.get("error")):
                raise AssertionError("voice switch 'hangup %s': %s" % (ref, reply))
        raise AssertionError("no callin for an offered call after %d attempts" % attempts)

    def dial_wait(self, timeout=STEP, **filters):
        rec = self.dial.wait_for(timeout=timeout, **filters)
        if rec is None:
            raise AssertionError("dial server saw no packet matching %s within %.1fs; it saw %s"
                                 % (filters, timeout,
                                    [r["cmd"] or r["direction"] for r in self.dial.records()]))
        return rec

    def stop(self):
        for sim in (self.voice, self.dial, self.login):
            if sim is not None:
                sim.stop()


class Client:
    """One dial client process in a folder of its own."""

    def __init__(self, sims, config=True, login_interval=1, heartbeat_interval=1,
                 connect_interval=1, rcs_interval=1, domains=("127.0.0.1",), folder=None,
                 logger_config=True, voice_conf=True, env=None):
        """env: more environment for the client processes only (not for qvdialctl), e.g.
        LD_PRELOAD."""
        self.sims = sims
        self.dir = folder or tempfile.mkdtemp(prefix="dce2e-")
        self.exe = os.path.join(self.dir, os.path.basename(CLIENT))
        if not os.path.exists(self.exe):
            shutil.copy2(CLIENT, self.exe)
        self.run_dir = os.path.join(self.dir, "run")
        if len(os.path.join(self.run_dir, SOCKET_NAME)) >= 100:
            # A Unix socket path has room for about 100 bytes: a long TMPDIR gets a short one.
            self.run_dir = tempfile.mkdtemp(prefix="dcr-", dir="/tmp")
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        os.chmod(self.run_dir, 0o700)
        self.env = dict(os.environ, DIALCLIENT_RUNTIME_DIR=self.run_dir)
        self.client_env = dict(self.env, **(env or {}))
        if "LD_PRELOAD" in (env or {}):
            # A sanitizer build wants its runtime first in the process; a preloaded test
            # library of ours comes before it and is built without instrumentation.
            asan = self.client_env.get("ASAN_OPTIONS", "")
            self.client_env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        self.log_path = os.path.join(self.dir, "log", "ZURaziRorodi.log")
        self.proc = None
        self._out = None
        if config:
            self.write_config(login_interval, heartbeat_interval, connect_interval, rcs_interval,
                              domains)
        if logger_config:
            with open(os.path.join(self.dir, "ZURaziRorodiLogger.config"), "w") as f:
                f.write("file = log/ZURaziRorodi.log\nlevel = info\nsize = 5M\ncount = 3\n")
        if voice_conf:
            # True: the voice switch simulator; a text: that voice.conf as it is.
            os.makedirs(os.path.join(self.dir, "hwconfig"), exist_ok=True)
            with open(os.path.join(self.dir, "hwconfig", "voice.conf"), "w") as f:
                f.write(voice_conf if isinstance(voice_conf, str) else
                        "engine = switch\nswitch_host = 127.0.0.1\nswitch_port = %d\n"
                        "connect_timeout = 1\nregister_timeout = 3\nreconnect_interval = 1\n"
                        % sims.voice_port)

    def write_config(self, login_interval, heartbeat_interval, connect_interval, rcs_interval,
                     domains):
        url = ("http://%s:%d/index.php?module=interface&amp;controller=soft&amp;"
               "action=getims" % (self.sims.login.host, self.sims.login.port))
        doms = "".join("<Domain>%s</Domain>" % d for d in domains)
        with open(os.path.join(self.dir, "ZURaziRorodi.xml"), "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n<root>\n'
                    "  <LoginUrl>%s</LoginUrl>\n"
                    "  <NCLoginInterval>%d</NCLoginInterval>\n"
                    "  <BusinessDomains>%s</BusinessDomains>\n"
                    "  <BusinessPort>%d</BusinessPort>\n"
                    "  <NCHeartbeatInterval>%d</NCHeartbeatInterval>\n"
                    "  <NCTcpConnectInterval>%d</NCTcpConnectInterval>\n"
                    "  <RCSLoginInterval>%d</RCSLoginInterval>\n</root>\n"
                    % (url, login_interval, doms, self.sims.dial.port, heartbeat_interval,
                       connect_interval, rcs_interval))

    # ---- process ---------------------------------------------------------------------
    def spawn(self):
        """Starts another process of this folder's program; returns the Popen."""
        # Started from another folder: the client must find its files beside itself.
        with open(os.path.join(self.dir, "output.txt"), "ab") as out:
            return subprocess.Popen(EMULATOR + [self.exe], env=self.client_env, cwd=tempfile.gettempdir(),
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        """What the client processes of this folder wrote to stdout and stderr."""
        with open(os.path.join(self.dir, "output.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(self, wait=True):
        self.proc = self.spawn()
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=START_TIMEOUT):
        """Until the command window answers. Probes with a logout, which a client that is
        not logged in ignores without a log line."""
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("the client ended during start-up with %s; log:\n%s"
                                     % (self.proc.returncode, self.log()))
            rc, _ = self.ctl("logout", "probe", "probe", timeout=30)
            return rc == 0
        wait_until(ready, timeout, "the command window", interval=0.05)

    def ctl(self, *args, timeout=30, input=None):
        """Runs qvdialctl (input: bytes for its standard input); returns (exit status,
        printed result or None)."""
        stdin = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
        try:
            r = subprocess.run(EMULATOR + [CTL] + list(args), env=self.env, capture_output=True,
                               timeout=timeout, **stdin)
        except subprocess.TimeoutExpired:
            return None, None
        text = r.stdout.decode("utf-8", "replace").strip()
        try:
            result = int(text.splitlines()[-1]) if text else None
        except ValueError:
            result = None
        return r.returncode, result

    def command(self, *args, input=None):
        """A qvdialctl command that must reach the client; returns its result."""
        rc, result = self.ctl(*args, input=input)
        if rc != 0:
            raise AssertionError("qvdialctl %s: exit status %s" % (" ".join(args), rc))
        return result

    # The secret goes through standard input, as an administrator's script passes it.
    def login(self, callid=ACCOUNT["callid"], secret=ACCOUNT["callsecret"]):
        return self.command("login", callid, "-", input=secret.encode() + b"\n")

    def logout(self, callid=ACCOUNT["callid"], secret=ACCOUNT["callsecret"]):
        return self.command("logout", callid, "-", input=secret.encode() + b"\n")

    def wait_exit(self, timeout=START_TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the client did not end within %.0fs" % timeout)

    def exit(self):
        """The File/Exit menu command; returns the process's exit status."""
        self.command("exit")
        return self.wait_exit()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass

    # ---- log -------------------------------------------------------------------------
    def log(self):
        """The current log file's text (UTF-8; on Windows it starts with a byte-order mark,
        which is dropped here)."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8-sig", "replace")
        except FileNotFoundError:
            return ""

    def log_lines(self):
        return self.log().splitlines()

    def wait_log(self, text, timeout=STEP, count=1):
        """Waits until text appears in count log lines; returns the last of them."""
        def seen():
            hits = [line for line in self.log_lines() if text in line]
            return hits[count - 1] if len(hits) >= count else None
        return wait_until(seen, timeout, "log line %r (x%d)" % (text, count), interval=0.05)

    def log_count(self, text):
        return sum(1 for line in self.log_lines() if text in line)

    SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                       "ERROR: LeakSanitizer")

    def sanitizer_report(self):
        """The first lines of a sanitizer report the client processes wrote, or ""."""
        try:
            text = self.output()
        except FileNotFoundError:
            return ""
        for mark in self.SANITIZER_MARKS:
            i = text.find(mark)
            if i >= 0:
                return "\n".join(text[i:].splitlines()[:40])
        return ""

    def cleanup(self, keep=False):
        self.kill()
        if not keep and not os.environ.get("DC_E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
            shutil.rmtree(self.run_dir, ignore_errors=True)


class E2ECase(unittest.TestCase):
    """Starts the simulators for each test; client() makes and starts clients that are
    killed and removed when the test ends (kept when it failed, for the log)."""

    sims_voice = True

    def setUp(self):
        if not CLIENT or not CTL:
            self.skipTest("DC_E2E_CLIENT / DC_E2E_CTL not set and no build found")
        self.sims = Sims(start_voice=self.sims_voice)
        self.addCleanup(self.sims.stop)
        self._clients = []

    def client(self, start=True, **kwargs):
        c = Client(self.sims, **kwargs)
        self._clients.append(c)
        self.addCleanup(self._cleanup_client, c)
        if start:
            c.start()
        return c

    def _cleanup_client(self, c):
        c.kill()
        report = c.sanitizer_report()
        failed = bool(report) or (self._outcome is not None
                                  and not getattr(self._outcome, "success", True))
        if failed:
            sys.stderr.write("client folder kept: %s\n" % c.dir)
        c.cleanup(keep=failed)
        if report:
            self.fail("the client reported a sanitizer finding:\n" + report)

    def logged_in(self, c):
        """Login command through to a working dial server connection; returns the login
        packet record."""
        self.assertEqual(1, c.login())
        rec = self.sims.dial_wait(cmd="login")
        self.sims.dial_wait(cmd="tget", since=rec["index"])
        return rec

    def assert_log_order(self, c, *texts):
        """Each text appears in the log after the one before it. The last line may be
        written just after what the test waited for (a log line follows its send), so it
        is waited for first."""
        c.wait_log(texts[-1])
        lines = c.log_lines()
        pos = -1
        for text in texts:
            nxt = next((i for i in range(pos + 1, len(lines)) if text in lines[i]), None)
            self.assertIsNotNone(nxt, "log line %r missing after line %d; log:\n%s"
                                 % (text, pos, "\n".join(lines)))
            pos = nxt


def signal_client(c, signum=signal.SIGTERM):
    c.proc.send_signal(signum)
