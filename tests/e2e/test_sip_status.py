"""qvdialctl status with the SIP engine (natively and under Wine): the voice part against a
real registrar (Kamailio) field by field, before login and registered, and a call to a SIPp
far party with its SIP Call-ID as the far party saw it."""
import json
import re
import subprocess
import unittest

from harness import ACCOUNT, CTL, EMULATOR, STEP, ctl_status, status_until, wait_until
from sip_case import SipCase, sp

DISPLAY = ACCOUNT["display"]


class SipStatus(SipCase):
    def test_voice_fields_and_a_call(self):
        far = self.far_party(timeout=int(10 * STEP))
        c = self.client(voice_conf=self.voice_conf())
        registrar = "%s:%d" % (self.kam.host, self.kam.port)

        voice = ctl_status(c)["voice"]
        self.assertEqual(("sip", registrar, "udp", False, None, None),
                         (voice["engine"], voice["registrar"], voice["transport"], voice["registered"],
                          voice["local_address"], voice["keepalive_answer_s"]))

        self.assertEqual(1, c.login())
        doc = status_until(c, lambda d: d["voice"]["registered"] and d["dial"]["logged_in"],
                                "registered and logged in")
        voice = doc["voice"]
        self.assertEqual((1, "online", 0), (voice["status"], voice["status_text"], voice["reason"]))
        self.assertRegex(voice["local_address"], r"^127\.0\.0\.1:\d+$")
        # The registrar saw us at our own address (no NAT on loopback).
        self.assertEqual(voice["local_address"], voice["public_address"])
        self.assertIsInstance(voice["keepalive_answer_s"], int)

        self.sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": sp.FAR_NUMBER,
                                     "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start")
        call = status_until(c, lambda d: (d["line"]["call"] or {}).get("session_id"),
                                 "the connected call")["line"]["call"]
        invite = re.search(r"(?mi)^Call-ID:\s*(\S+)", far.messages().split("INVITE sip:", 1)[1])
        self.assertIsNotNone(invite, far.messages()[-2000:])
        self.assertEqual(("out", DISPLAY, sp.FAR_NUMBER, start["json"]["session_id"], invite.group(1), 3),
                         (call["direction"], call["caller"], call["callee"], call["session_id"],
                          call["sip_call_id"], call["call_state"]))
        # The media's figures so far, refreshed every second while the call runs.
        quality = status_until(c, lambda d: ((d["line"]["call"] or {}).get("quality") or {}).get("packets_sent"),
                               "the call's quality figures")["line"]["call"]["quality"]
        self.assertTrue(1.0 <= quality["mos"] <= 4.5, quality)
        self.assertEqual({"mos", "r", "loss_percent", "jitter_ms", "rtt_ms", "packets_sent", "packets_received",
                          "packets_lost", "packets_late"}, set(quality), quality)

        self.sims.dial.send_command({"cmd": "calloff", "caller": DISPLAY, "callee": sp.FAR_NUMBER})
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        status_until(c, lambda d: d["line"]["call"] is None, "the line free again")


if __name__ == "__main__":
    unittest.main()
