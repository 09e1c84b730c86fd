"""The SIP engine's registration over time against a real registrar (Kamailio): the
keep-alive sees the registrar go away between two refreshes and the client registers again
when it is back (both transports), and a client killed and started again replaces its own
binding instead of leaving a dead one beside the new one."""
import os
import re
import time
import unittest

from harness import STEP, native_only
from sip_case import USER, SipCase, figure, sp

LOST = "iOldStatus = 1, iNewStatus = 2, iReason = 3"
BACK = "iOldStatus = 2, iNewStatus = 1, iReason = 0"


@native_only()
class SipRegistrationLiveness(SipCase):
    # Short enough for a test: a keep-alive every 2 s, answered within 1 s, retries from 1 s
    # up to 2 s. The refresh (600 s) plays no part.
    KEEP = {"keepalive_interval": "2", "register_timeout": "1", "reconnect_interval": "1",
            "register_retry_max": "2"}

    # (name, transport, registrar answers STUN, keep-alive picked, how the loss is told)
    OUTAGES = [
        ("udp", "udp", False, "keep-alive by OPTIONS", "no answer to the OPTIONS keep-alive"),
        ("udp_stun", "udp", True, "keep-alive by STUN binding requests", "no answer to the STUN keep-alive"),
        ("tcp", "tcp", False, None, "the stream to the registrar broke"),
    ]

    def test_registrar_outage_is_seen_between_refreshes_and_survived(self):
        for name, transport, stun, picked, loss in self.OUTAGES:
            with self.subTest(name):
                if stun != self.kam.stun:
                    self.kam.stop()
                    self.kam = sp.Kamailio(self.work, stun=stun)
                    self.addCleanup(self.kam.stop)
                c = self.online(sip_transport=transport, **self.KEEP)
                sdk = lambda: self.sdk_log(c)  # noqa: E731
                if picked:
                    self.wait_for(sdk, picked)
                time.sleep(2.5)  # keep-alives answered: still online, the address unmoved
                self.assertEqual(0, c.log_count(LOST), sdk()[-3000:])
                self.assertNotIn("public address moved", sdk())

                down = time.monotonic()
                self.kam.pause()
                c.wait_log(LOST, timeout=STEP)
                figure("sip_registration_lost_seen_%s" % name, time.monotonic() - down, "s")
                self.assertIn("registration lost: " + loss, sdk())
                time.sleep(3)
                # Every wait between attempts stays within 50-100 % of its doubling value,
                # capped at register_retry_max.
                waits = [int(w) for w in re.findall(r"next attempt in (\d+) ms", sdk())]
                for w in waits:
                    self.assertTrue(500 <= w <= 2000, waits)
                if transport == "tcp":
                    self.assertTrue(waits, "a refused connection fails each attempt at once")

                back = time.monotonic()
                self.kam.resume()
                c.wait_log(BACK, timeout=STEP)
                figure("sip_registered_again_%s" % name, time.monotonic() - back, "s")
                self.assertTrue(self.kam.wait_registered(USER, True, STEP))
                c.kill()
                self.kam.rpc("ul.rm", "location", USER)

    def test_a_client_started_again_replaces_its_own_binding(self):
        c = self.online()
        first = self.kam.registered()[USER]
        self.assertEqual(1, len(first))
        path = os.path.join(c.dir, "hwconfig", "sip_instance")
        with open(path) as f:
            instance = f.read().strip()
        self.assertRegex(instance, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(instance, self.instance_of(USER))

        # A crash: no un-REGISTER. The next process binds another port.
        c.kill()
        c.start()
        self.assertEqual(1, c.login())
        self.assertEqual(2, len(self.kam.wait_log_lines("REGISTER ok", 2, STEP)))
        second = self.kam.registered()[USER]
        self.assertEqual(1, len(second), second)
        self.assertNotEqual(first, second)
        with open(path) as f:
            self.assertEqual(instance, f.read().strip())

    def instance_of(self, aor):
        """The +sip.instance the registrar stored for aor's first contact."""
        for dom in (self.kam.rpc("ul.dump") or {}).get("Domains", []):
            for rec in dom.get("Domain", {}).get("AoRs", []):
                info = rec.get("Info", {})
                if info.get("AoR") == aor:
                    inst = info.get("Contacts", [{}])[0].get("Contact", {}).get("Instance", "")
                    return inst.strip("<>").replace("urn:uuid:", "")
        return None

    @staticmethod
    def wait_for(read, text, timeout=STEP):
        deadline = time.monotonic() + timeout
        while text not in read():
            if time.monotonic() > deadline:
                raise AssertionError("%r not seen in:\n%s" % (text, read()[-3000:]))
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
