"""Hostile peers against the SIP engine: a host other than the registrar (127.0.0.2) that
rings the client directly, sends it malformed INVITEs, floods it with OPTIONS or fills its
TCP port with connections; a far party that challenges our BYE for a realm of its own; an
incoming call nobody answers. Linux builds only (they read the client's /proc)."""
import os
import sys
import time

from harness import ACCOUNT, ROOT, SANITIZED, STEP, ctl_status, native_only, wait_until
from sip_case import USER, SipCase, figure, proc_sample, sp

sys.path.insert(0, os.path.join(ROOT, "tests", "sip"))
import hostile  # noqa: E402

DISPLAY = ACCOUNT["display"]
# What the dial server hears of a call.
CALL_REPORTS = {"callin", "session_alerting", "session_start", "session_end", "callconflict"}


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


@native_only("the scenarios read the client's /proc")
class SipTrust(SipCase):
    def online_at(self, transport="udp", **conf):
        """A client online with its SIP port fixed (so that peers can find it)."""
        port = sp.free_port(kinds=(transport,))
        c = self.online(sip_port=str(port), sip_transport=transport, **conf)
        return c, ("127.0.0.1", port)

    def call_reports(self, since=0):
        return [r["cmd"] for r in self.sims.dial.records(since) if r["cmd"] in CALL_REPORTS]

    def test_only_the_registrar_rings(self):
        c, target = self.online_at(ring_timeout="2")
        ruri = "sip:%s@%s:%d" % (USER, target[0], target[1])
        # A stranger rings the client straight: 403 at once, named in the log, no callin.
        with hostile.UdpPeer(target) as stranger:
            stranger.send(stranger.request("INVITE", ruri, body=hostile.offer(stranger.host)))
            self.assertRegex(stranger.final(STEP) or "", r"^SIP/2\.0 403 ")
            stranger.send(stranger.request("OPTIONS", ruri))
            self.assertEqual([], stranger.responses(1.0), "a stranger's OPTIONS was answered")
        wait_until(lambda: "127.0.0.2:%d refused (403): INVITE" % stranger.port in self.sdk_log(c) or None,
                   STEP, "the refusal named in the log")
        # ... and counted for the status query: the INVITE refused, the OPTIONS dropped.
        voice = ctl_status(c)["voice"]
        self.assertGreaterEqual(voice["refused_requests"], 1, voice)
        self.assertGreaterEqual(voice["dropped_requests"], 1, voice)
        # From the registrar's address: malformed INVITEs are dropped, one for another user
        # refused; a well-formed one for the account rings, and nobody answers it.
        with hostile.UdpPeer(target, host="127.0.0.1") as near:
            body = hostile.offer(near.host)
            for what, data in (
                    ("no Via", near.request("INVITE", ruri, via=False, body=body)),
                    ("no CSeq", near.request("INVITE", ruri, cseq=False, body=body)),
                    ("a Content-Length beyond the datagram",
                     near.request("INVITE", ruri, body=body, content_length=len(body) + 200))):
                near.send(data)
                self.assertEqual([], near.responses(0.5), what)
            near.send(near.request("INVITE", "sip:100@%s:%d" % target, body=body))
            self.assertRegex(near.final(STEP) or "", r"^SIP/2\.0 403 ")
            self.assertEqual([], self.call_reports(), "a call rang that should not have")
            near.send(near.request("INVITE", ruri, user="13700000000", body=body))
            self.sims.dial_wait(cmd="callin")
            self.assertRegex(near.final(STEP) or "", r"^SIP/2\.0 480 ")
        sdk = self.sdk_log(c)
        # One line for the source; its further refusals are counted, not logged one by one.
        self.assertEqual(1, sdk.count("a malformed INVITE from 127.0.0.1:%d dropped" % near.port), sdk[-3000:])
        self.assertIn("refused (403): INVITE for \"100\", not this account's", sdk)

    def test_unanswered_call_ends_after_ring_timeout_like_a_cancelled_one(self):
        c = self.online(ring_timeout="2")
        # A caller who gives up: how such an end is reported.
        caller = self.sipp("caller_cancel", remote=(self.kam.host, self.kam.port), service=USER,
                           variables={"ring_ms": 500}, timeout=30)
        self.sims.dial_wait(cmd="callin")
        self.assertEqual(0, caller.wait(STEP), caller.report())
        wait_until(lambda: "call 1 ended by the far end" in self.sdk_log(c) or None, STEP, "the cancelled call ended")
        time.sleep(0.5)
        cancelled = self.call_reports()
        # A caller through the proxy whom nobody answers: 480 after ring_timeout.
        since = len(self.sims.dial.records())
        with hostile.UdpPeer((self.kam.host, self.kam.port), host="127.0.0.1") as caller:
            ruri = "sip:%s@%s:%d" % (USER, self.kam.host, self.kam.port)
            t0 = time.monotonic()
            caller.send(caller.request("INVITE", ruri, user="13700000000", body=hostile.offer("127.0.0.1")))
            self.sims.dial_wait(cmd="callin", since=since)
            final = caller.final(STEP)
            rang = time.monotonic() - t0
        self.assertRegex(final or "", r"^SIP/2\.0 480 ")
        self.assertGreater(rang, 1.5)
        wait_until(lambda: "call 2 ended: not answered within 2 s (480)" in self.sdk_log(c) or None, STEP,
                   "the ring time-out in the log")
        time.sleep(0.5)
        self.assertEqual(cancelled, self.call_reports(since))
        # The line is free: a callout is placed.
        far = self.far_party(timeout=30)
        self.callout()
        self.sims.dial_wait(cmd="session_start")
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=since)
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assertNotIn("callconflict", self.call_reports())

    def test_no_digest_for_a_foreign_realm(self):
        far = self.far_party("far_challenge", timeout=30)
        c = self.online()
        self.callout()
        self.sims.dial_wait(cmd="session_start")
        self.calloff()
        self.sims.dial_wait(cmd="session_end")
        self.assertEqual(0, far.wait(STEP), far.report())
        messages = far.messages()
        self.assertEqual(1, messages.count("BYE sip:"), messages[-3000:])
        self.assertNotIn("Authorization:", messages)
        wait_until(lambda: "for realm \"evil.example\" not answered" in self.sdk_log(c) or None, STEP,
                   "the refused challenge in the log")
        self.assertNotIn(ACCOUNT["pwd"], self.sdk_log(c))

    def test_tcp_connections_from_a_stranger_are_closed(self):
        c, target = self.online_at("tcp")
        pid = c.proc.pid
        before = open_fds(pid)
        socks = hostile.open_connections(target, 300, seconds=20)
        try:
            # Enough to show a fault: without the filter each one would hold a descriptor
            # (a sanitizer build accepts slowly and gets fewer in).
            self.assertGreater(len(socks), 50)
            self.assertEqual(len(socks), hostile.closed_by_peer(socks, seconds=STEP))
            held = open_fds(pid)
        finally:
            hostile.close_all(socks)
        figure("sip_tcp_stranger_fds_held", held - before, "descriptors")
        self.assertLess(held - before, 20)
        # The agent's own calls go on.
        far = self.far_party(timeout=30)
        self.callout()
        self.sims.dial_wait(cmd="session_start")
        self.calloff()
        self.sims.dial_wait(cmd="session_end")
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assertIn("127.0.0.2", self.sdk_log(c))

    def test_options_flood_keeps_memory_bounded(self):
        c, target = self.online_at()
        pid = c.proc.pid
        ruri = "sip:%s@%s:%d" % (USER, target[0], target[1])
        for host, name in ((hostile.STRANGER, "stranger"), ("127.0.0.1", "registrar_address")):
            time.sleep(0.5)
            rss0, cpu0 = proc_sample(pid)
            with hostile.UdpPeer(target, host=host) as peer:
                sent = peer.flood(lambda: peer.request("OPTIONS", ruri), 10.0)
            time.sleep(1.0)
            rss1, cpu1 = proc_sample(pid)
            figure("sip_options_flood_%s_sent" % name, sent, "requests")
            figure("sip_options_flood_%s_rss_growth" % name, (rss1 - rss0) / 1024.0, "MiB")
            figure("sip_options_flood_%s_cpu" % name, cpu1 - cpu0, "s")
            self.assertGreater(sent, 10000, name)
            # Answered with a transaction each (kept 32 s), such a flood grew it by 9-15 MiB;
            # answered without, or not at all, by less than 0.1 MiB.
            if not SANITIZED:  # ASan keeps freed memory in quarantine
                self.assertLess(rss1 - rss0, 4 * 1024, "%s: resident memory grew from %d to %d KiB" % (name, rss0, rss1))
        # Still online and serving the registrar: a call through the proxy rings.
        self.assertTrue(self.kam.wait_registered(USER, True, STEP))
        sdk = self.sdk_log(c)
        self.assertLess(sdk.count("127.0.0.2"), 5, "the flood was logged line by line")


if __name__ == "__main__":
    import unittest
    unittest.main()
