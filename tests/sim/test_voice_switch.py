#!/usr/bin/env python3
"""The voice switch simulator (sim/voice_switch.py) against a hand-written engine client:
registration, call rules, incoming calls, DTMF, drop, garbage, silence, the control port
and the command-line contract. Loopback only; every wait is bounded.

    python3 -m unittest tests/sim/test_voice_switch.py
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import simlib  # noqa: E402
from voice_switch import VoiceSwitch, digest  # noqa: E402


class Engine:
    """A minimal engine: one connection, line reads with a time limit."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\n")

    def line(self, timeout=3.0):
        """The next line, or None when nothing comes within timeout; "" when closed."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return ""
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def register(self, account="+86100", password="pw"):
        challenge = self.line().split()
        assert challenge[0] == "CHALLENGE", challenge
        self.send("REGISTER %s %s" % (account, digest(challenge[1], account, password)))
        return self.line()

    def close(self):
        self.sock.close()


class VoiceSwitchTest(unittest.TestCase):
    def setUp(self):
        self.sw = VoiceSwitch(ring_delay=0.05, answer_delay=0.05).start()
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            e.close()
        self.sw.stop()

    def engine(self):
        e = Engine(self.sw.port)
        self.engines.append(e)
        return e

    def ctl(self, line):
        reply = self.sw.control(line)
        self.assertTrue(reply["ok"], reply)
        return reply

    def test_registration_open_and_with_a_table(self):
        self.assertEqual(self.engine().register(), "REGISTERED 10010")
        self.ctl("account +861 secret")
        cases = [("+861", "secret", "REGISTERED 10010"),
                 ("+861", "wrong", "REFUSED bad-credentials"),
                 ("+862", "secret", "REFUSED bad-credentials")]
        for account, password, answer in cases:
            with self.subTest(account=account, password=password):
                self.assertEqual(self.engine().register(account, password), answer)
        self.ctl("open")
        self.ctl("refuse +863")
        self.assertEqual(self.engine().register("+863", "x"), "REFUSED bad-credentials")
        # A password sent in clear (not a digest) is refused.
        e = self.engine()
        e.line()
        e.send("REGISTER +864 plainpassword")
        self.assertEqual(e.line(), "REFUSED bad-credentials")
        events = self.ctl("events")["events"]
        self.assertIn("REGISTER +861", events)
        self.assertFalse(any("secret" in ev for ev in events), events)

    def test_call_rules(self):
        e = self.engine()
        e.register()
        self.ctl("rule 1 busy")
        self.ctl("rule 2 reject")
        self.ctl("rule 3 noanswer")
        self.ctl("rule 4 hangup 0.1")
        cases = [("0", ["ALERTING o0", "CONNECTED o0"]),
                 ("1", ["TERMED o1 busy"]),
                 ("2", ["ALERTING o2", "TERMED o2 rejected"]),
                 ("3", ["ALERTING o3", None]),
                 ("4", ["ALERTING o4", "CONNECTED o4", "TERMED o4 normal"])]
        for number, lines in cases:
            with self.subTest(number=number):
                e.send("CALL o%s %s" % (number, number))
                for want in lines:
                    self.assertEqual(e.line(timeout=0.6 if want is None else 3), want)
        e.send("TERM o3")
        self.ctl("wait timeout=2 TERM o3")
        self.assertNotIn("o3", self.ctl("status")["calls"])

    def test_call_before_registering_is_refused(self):
        e = self.engine()
        e.line()
        e.send("CALL o1 100")
        self.assertEqual(e.line(), "TERMED o1 offline")

    def test_incoming_call_accept_dtmf_and_far_hangup(self):
        e = self.engine()
        e.register()
        ref = self.ctl("offer 02155556666")["ref"]
        self.assertEqual(e.line(), "INVITE %s 02155556666" % ref)
        e.send("ACCEPT " + ref)
        self.assertEqual(e.line(), "CONNECTED " + ref)
        for c in "12*#9":
            e.send("DTMF %s %s" % (ref, c))
        e.send("DTMF %s x" % ref)          # recorded as an event, not as a digit
        self.ctl("wait timeout=2 DTMF %s x" % ref)
        self.assertEqual(self.ctl("dtmf " + ref)["digits"], "12*#9")
        self.ctl("hangup " + ref)
        self.assertEqual(e.line(), "TERMED %s normal" % ref)
        self.assertFalse(self.sw.control("hangup " + ref)["ok"])
        # No registered engine: nothing to offer to.
        e.send("UNREGISTER")
        self.assertEqual(e.line(), "UNREGISTERED")
        self.assertFalse(self.sw.control("offer 123")["ok"])

    def test_drop_garbage_silence_and_probe(self):
        e = self.engine()
        e.register()
        self.ctl("probe")
        self.assertEqual(e.line(), "PING")
        e.send("PONG")
        self.ctl("wait timeout=2 PONG")
        e.send("PING")                              # the engine's keep-alive
        self.assertEqual(e.line(), "PONG")
        self.ctl("garbage soft")
        self.assertEqual(e.line(), "XYZZY 1 2")
        self.assertEqual(self.ctl("garbage")["sent_to"], 1)
        got = b""
        e.sock.settimeout(3)
        while len(got) < 8193:
            data = e.sock.recv(65536)
            self.assertTrue(data)
            got += data
        self.assertEqual(self.ctl("drop")["dropped"], 1)
        e.buf = b""
        self.assertEqual(e.line(), "")
        self.ctl("wait timeout=2 DISCONNECT")

        # A drop that refuses the next registration: the engine's re-registration is
        # turned down once, the one after it is accepted.
        again = self.engine()
        again.register()
        self.assertEqual(self.ctl("drop refuse=1")["dropped"], 1)
        self.assertEqual(again.line(), "")
        self.assertEqual(self.ctl("status")["refuse_next"], 1)
        self.assertEqual(self.engine().register(), "REFUSED bad-credentials")
        self.assertEqual(self.engine().register(), "REGISTERED 10010")
        self.assertEqual(self.ctl("status")["refuse_next"], 0)

        self.ctl("silent on")
        s = self.engine()
        self.assertIsNone(s.line(timeout=0.3))      # no challenge
        s.send("REGISTER +86 " + "0" * 64)
        self.assertIsNone(s.line(timeout=0.3))      # no answer either

    def test_an_engine_that_stops_reading_is_dropped_not_waited_for(self):
        """Sends to an engine are bounded: once its buffers are full, a send gives up after
        SEND_TIMEOUT and the engine is dropped; the switch goes on serving the others."""
        quiet = self.engine()           # reads nothing at all, not even the challenge
        quiet.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        other = self.engine()
        self.assertEqual(other.register(), "REGISTERED 10010")
        saved, simlib.SEND_TIMEOUT = simlib.SEND_TIMEOUT, 0.2
        try:
            deadline = time.monotonic() + 60
            while self.ctl("garbage soft")["sent_to"] == 2:
                self.assertLess(time.monotonic(), deadline, "the quiet engine was never dropped")
        finally:
            simlib.SEND_TIMEOUT = saved
        self.assertEqual(self.ctl("probe")["sent_to"], 1)
        line = other.line()             # the garbage it was sent meanwhile, then the answer
        while line not in ("PING", None, ""):
            line = other.line()
        self.assertEqual(line, "PING")

    def test_control_errors_and_wait_timeout(self):
        for line in ("nosuch", "rule 1 explode", "offer", "wait timeout=0.1 never-happens",
                     "delays ring=-1", "account onlyname", "dtmf"):
            with self.subTest(line=line):
                reply = self.sw.control(line)
                self.assertFalse(reply["ok"], reply)
                self.assertTrue(reply["error"])
        self.assertTrue(self.sw.control("ping")["pong"])


class CommandLineTest(unittest.TestCase):
    def test_ready_file_control_port_and_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            ready = os.path.join(d, "ready")
            proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "sim", "voice_switch.py"),
                                     "--port", "0", "--control-port", "0", "--ready-file", ready],
                                    stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 10
                while not os.path.exists(ready) and time.monotonic() < deadline:
                    time.sleep(0.02)
                with open(ready) as f:
                    info = json.load(f)
                e = Engine(info["port"])
                self.assertEqual(e.register(), "REGISTERED 10010")
                with socket.create_connection(("127.0.0.1", info["control_port"]), timeout=5) as c:
                    f = c.makefile("rwb")
                    f.write(b"status\n")
                    f.flush()
                    status = json.loads(f.readline())
                self.assertTrue(status["ok"])
                self.assertEqual(status["registered"], ["+86100"])
                e.close()
                proc.terminate()
                self.assertEqual(proc.wait(timeout=5), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
