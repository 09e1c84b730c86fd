"""The working day with real SIP: the client's voice engine is the SIP softphone, Kamailio is
registrar and proxy, SIPp is the far party. The account registers, a callout rings, is
answered and hears DTMF as RFC 2833 events, the balance timer hangs up with BYE, an
incoming INVITE is reported and answered on callon, the far end's BYE ends it, logout
unregisters. Builds with the SIP engine only (tests/e2e/CMakeLists.txt registers it
there); with a Windows build the client runs under Wine while Kamailio and SIPp run
natively.

Figures (registration time, callout to INVITE on the wire, memory and CPU during a call)
are printed on stderr; bench/sip_figures.py collects them for the figures table. Memory
and CPU come from /proc and are left out under Wine, where they would be Wine's."""
import re
import time
import unittest

from harness import ACCOUNT, STEP, WINE
from sip_case import USER, SipCase, figure, proc_sample, sip_time, sp

DISPLAY = ACCOUNT["display"]
CALLER_IN = "13700000000"
# The shortest call a balance allows: money equal to the price buys one minute, and the
# minute begun is granted on top.
CALL_LIMIT = 120.0


class SipWorkingDay(SipCase):
    def test_working_day_over_sip(self):
        sims = self.sims
        far = self.far_party(timeout=int(CALL_LIMIT + 6 * STEP))
        c = self.client(voice_conf=self.voice_conf())

        # The voice account registers at the registrar and is online.
        t0 = time.monotonic()
        self.assertEqual(1, c.login())
        self.assertTrue(self.kam.wait_registered(USER, True, STEP), self.kam.log_text()[-3000:])
        figure("sip registration (login command to contact at the registrar)", (time.monotonic() - t0) * 1000, "ms")
        c.wait_log("iNewStatus = 1, iReason = 0")
        login = sims.dial_wait(cmd="login")
        sims.dial_wait(cmd="tget", since=login["index"])

        # A callout: INVITE through the proxy to the far party, ringing, answer.
        t_callout = time.time()
        pid = sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": sp.FAR_NUMBER,
                                      "price": "1", "money": "1"})
        sims.dial_wait(direction=2, packet_id=pid)
        alerting = sims.dial_wait(cmd="session_alerting")
        self.assertEqual(sp.FAR_NUMBER, alerting["json"]["callee"])
        start = sims.dial_wait(cmd="session_start")["json"]
        self.assertEqual(("out", DISPLAY, sp.FAR_NUMBER), (start["type"], start["caller"], start["callee"]))
        invite_at = sip_time(far.messages(), "INVITE")
        if invite_at:
            figure("sip callout command to INVITE at the far party", (invite_at - t_callout) * 1000, "ms")
        self.assertIn("INVITE sip:%s@" % sp.FAR_NUMBER, far.messages())

        # DTMF goes out as RFC 2833 telephone events, each digit once.
        sims.dial.send_command({"cmd": "senddtmf", "session_id": start["session_id"], "number": "12#"})
        self.assertEqual("12#", self.rtp.wait_digits("12#", STEP))
        self.assertIn(101, self.rtp.payload_types())

        # Memory and CPU while the call runs, then the balance timer hangs up: BYE.
        if not WINE:
            rss0, cpu0 = proc_sample(c.proc.pid)
        w0 = time.monotonic()
        end = sims.dial_wait(cmd="session_end", timeout=CALL_LIMIT + STEP)["json"]
        if not WINE:
            rss1, cpu1 = proc_sample(c.proc.pid)
            wall = time.monotonic() - w0
            figure("sip call resident memory", max(rss0, rss1) / 1024.0, "MiB")
            figure("sip call CPU", 100.0 * (cpu1 - cpu0) / wall, "% of one core")
        self.assertEqual(start["session_id"], end["session_id"])
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assertRegex(far.messages(), r"(?m)^BYE sip:")
        sdk = self.sdk_log(c)
        self.assertIn("call 1 hung up here", sdk)
        self.assertNotIn("call 1 ended by the far end", sdk)
        # The call can be followed from the dial server's session to the SIP side: the SDK's
        # end line names the session reported and the dialog's Call-ID that SIPp saw.
        traced = re.search(r"call 1 ended: -?\d+ \([^)]*\) \(dial session %s, SIP Call-ID ([^)\s]+)\)"
                           % re.escape(start["session_id"]), sdk)
        self.assertTrue(traced, sdk[-3000:])
        self.assertRegex(far.messages(), r"(?mi)^Call-ID: *%s\s*$" % re.escape(traced.group(1)))
        self.assertGreater(self.rtp.sent, 0)

        # An incoming call: callin, answered on callon, ended by the far end's BYE.
        caller = self.sipp("caller_uac", remote=(self.kam.host, self.kam.port), service=USER,
                           keys={"caller": CALLER_IN}, variables={"talk_ms": 1500},
                           timeout=int(10 + 2 * STEP))
        callin = sims.dial_wait(cmd="callin")["json"]
        self.assertEqual({"cmd": "callin", "id6d": ACCOUNT["id6d"], "caller": CALLER_IN, "callee": DISPLAY}, callin)
        sims.dial.send_command({"cmd": "callon", "caller": CALLER_IN, "callee": DISPLAY, "price": "1", "money": "5"})
        start_in = sims.dial_wait(cmd="session_start", n=2)["json"]
        self.assertEqual(("in", CALLER_IN, DISPLAY), (start_in["type"], start_in["caller"], start_in["callee"]))
        end_in = sims.dial_wait(cmd="session_end", n=2)["json"]
        self.assertEqual(start_in["session_id"], end_in["session_id"])
        self.assertEqual(0, caller.wait(STEP), caller.report())

        # Logout: the contact leaves the registrar, and the dial module's wait for the
        # voice layer ends on its report rather than by time-out.
        self.assertEqual(1, c.logout())
        self.assertTrue(self.kam.wait_registered(USER, False, STEP), self.kam.log_text()[-3000:])
        c.wait_log("NginxComm等到CAAS正常退出")
        self.assertEqual(0, c.log_count("NginxComm等到CAAS超时退出"))
        sims.dial_wait(cmd="quit")
        log = c.log()
        self.assertNotIn(ACCOUNT["pwd"], log)
        self.assertNotIn(ACCOUNT["pwd"], self.kam.log_text())
        self.assertEqual(0, c.exit())


if __name__ == "__main__":
    unittest.main()
