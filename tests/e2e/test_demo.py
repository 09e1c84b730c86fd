"""./dev demo end to end: sim/demo.py run on this build's programs (--no-build, no pauses)
must walk its whole day and end with 0, and its narration must show what each step is
about: with SIP the REGISTER answered 200 at Kamailio, the far party's call trace, the RTP
and DTMF the far end got, the contact gone after logout; with --switch the voice switch's
events; and with sipp or kamailio missing, a clear word and the switch day instead."""
import os
import re
import shutil
import subprocess
import sys
import unittest

from harness import CLIENT, CTL, ROOT, native_only
from sip_case import sp

DEMO = os.path.join(ROOT, "sim", "demo.py")
HAVE_SIP = bool(sp.find_program("sipp") and sp.find_program("kamailio"))
# The SIP day narrated; in this order.
SIP_DAY = ["1. Simulators and the SIP far side up on loopback",
           "4. SIP registration of +8613800000001 at Kamailio",
           "-> 401 Unauthorized (digest challenge)",
           "expires=600 from=127.0.0.1:",
           "-> 200 OK",
           "5. Connected to the dial server",
           "6. The server places a call: callout to 13912345678",
           "Kamailio: INVITE to=13912345678 -> far party",
           "far party: got INVITE, sent 100 Trying, sent 180 Ringing, sent 200 OK, got ACK",
           "RTP flowing: the far end got ",
           "the far end read '123#' from RFC 2833 telephone events",
           "1 180 ms (end), 2 180 ms (end), 3 180 ms (end), # 180 ms (end)",
           '{"cmd":"callconflict"',
           "9. The server ends the call: calloff",
           "far party: got BYE, sent 200 OK; SIPp ended with 0",
           "10. An incoming call from 13700000000 through Kamailio",
           "Kamailio: INVITE to=+8613800000001 -> registered sip:+8613800000001@127.0.0.1:",
           '{"cmd":"callin"',
           "caller: sent BYE, got 200 OK; SIPp ended with 0",
           "expires=0 from=127.0.0.1:",
           "registrar holds no contact of +8613800000001 any more",
           '{"cmd":"quit"',
           "13. Exit:",
           "client ended with exit code 0"]
# The voice switch day narrated; in this order.
SWITCH_DAY = ["1. Simulators up on loopback",
              "switch: REGISTER +8613800000001",
              "switch: CALL o1 13900000000",
              "server answers it with callon; switch: ACCEPT i1",
              "switch received digits '123#'",
              '{"cmd":"callconflict"',
              "switch: UNREGISTER +8613800000001",
              "12. Exit:",
              "client ended with exit code 0"]
FALLBACK = ["demo: sipp not installed: the SIP working day needs Kamailio and SIPp",
            "demo: showing the working day with the voice switch simulator instead."]


@native_only()
class Demo(unittest.TestCase):
    def run_demo(self, *args, path=None):
        build_dir = os.path.dirname(os.path.dirname(os.path.dirname(CLIENT)))
        env = dict(os.environ)
        if path is not None:
            env["PATH"] = path
        r = subprocess.run([sys.executable, DEMO, "--no-build", "--build-dir", build_dir,
                            "--pause", "0"] + list(args),
                           env=env, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        out = (r.stderr + r.stdout).decode("utf-8", "replace")
        # The demo keeps its folder for a person to read; a passing run here removes it.
        for folder in re.findall(r"(?m)^Its folder \(.*\): (/\S+)$", out):
            if r.returncode == 0:
                shutil.rmtree(folder, ignore_errors=True)
            else:
                sys.stderr.write("demo folder kept: %s\n" % folder)
        return r.returncode, out

    def assert_in_order(self, out, texts):
        pos = 0
        for text in texts:
            found = out.find(text, pos)
            self.assertGreaterEqual(found, 0, "%r missing after offset %d of:\n%s" % (text, pos, out))
            pos = found + len(text)

    def test_days(self):
        if not CLIENT or not CTL:
            self.skipTest("no build of the client found")
        cases = [("the SIP day", (), None, SIP_DAY, HAVE_SIP),
                 ("the switch day", ("--switch",), None, SWITCH_DAY, True),
                 # sipp lives in /usr/bin; without it on PATH the demo falls back.
                 ("no sipp", (), "/nonexistent", FALLBACK + SWITCH_DAY,
                  sp.find_program("sipp") == "/usr/bin/sipp")]
        for name, args, path, expected, runs in cases:
            with self.subTest(name):
                if not runs:
                    self.skipTest("%s: sipp or kamailio not installed as expected" % name)
                code, out = self.run_demo(*args, path=path)
                self.assertEqual(0, code, out)
                self.assert_in_order(out, expected)
                self.assertNotIn("a step did not happen in time", out)


if __name__ == "__main__":
    unittest.main()
