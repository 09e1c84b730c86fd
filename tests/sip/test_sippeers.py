"""Self-test of the SIP far side: Kamailio as registrar and proxy, SIPp scenarios as the
parties, the RTP telephone-event sink. No dial client is involved.

Run from the tree root:  python3 -m unittest -v tests/sip/test_sippeers.py
Set DC_SIP_KEEP=1 to keep the work folders (logs, SIPp traces) for a look afterwards.
"""

import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sippeers as sp  # noqa: E402

HAVE_PROGRAMS = bool(sp.find_program("sipp") and sp.find_program("kamailio"))
SIPP_TIMEOUT = 10        # seconds; every SIPp run ends by itself by then
WAIT = SIPP_TIMEOUT + 5


def _workdir(test):
    path = tempfile.mkdtemp(prefix="sip-selftest-")
    if not os.environ.get("DC_SIP_KEEP"):
        test.addCleanup(shutil.rmtree, path, True)
    return path


class RtpEventSinkTest(unittest.TestCase):
    """Hand-built RTP streams into the sink: what digits() must make of them."""

    SSRC = 0x1234ABCD

    @classmethod
    def event_packets(cls, event, ts, seq, updates=3, ends=3, first_lost=False, ssrc=None):
        """One telephone-event as a sender emits it: a start packet (marker), duration
        updates, then the end packet sent `ends` times; all with timestamp ts."""
        ssrc = cls.SSRC if ssrc is None else ssrc
        out = []
        for i in range(updates):
            if first_lost and i == 0:
                seq += 1
                continue
            out.append(sp.build_rtp(101, seq, ts, ssrc, sp.build_event(event, 160 * (i + 1)),
                                    marker=(i == 0)))
            seq += 1
        for _ in range(ends):
            out.append(sp.build_rtp(101, seq, ts, ssrc, sp.build_event(event, 160 * (updates + 1), end=True)))
            seq += 1
        return out, seq

    @classmethod
    def audio(cls, seq, ts, count=2):
        return [sp.build_rtp(0, seq + i, ts + 160 * i, cls.SSRC, b"\xff" * 160) for i in range(count)], seq + count

    @classmethod
    def stream(cls, *parts):
        packets = []
        for part in parts:
            packets += part[0]
        return packets

    def send_all(self, sink, datagrams):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            for d in datagrams:
                tx.sendto(d, sink.address)

    def test_streams_decode_to_digits(self):
        one, seq = self.event_packets(1, ts=8000, seq=100)
        hash_, _ = self.event_packets(11, ts=9600, seq=seq)
        twice_a, seq = self.event_packets(1, ts=1000, seq=1)
        twice_b, _ = self.event_packets(1, ts=2000, seq=seq)
        lost, _ = self.event_packets(5, ts=500, seq=7, first_lost=True, updates=1)
        star, seq = self.event_packets(10, ts=3200, seq=40)
        a1, _ = self.audio(seq, 4000)
        a0, _ = self.audio(30, 1600)
        two_senders_a, _ = self.event_packets(2, ts=700, seq=1, ssrc=1)
        two_senders_b, _ = self.event_packets(3, ts=700, seq=1, ssrc=2)
        # An event packet with one CSRC and a one-word header extension before its payload.
        csrc_ext = (struct.pack("!BBHII", 0x80 | 0x10 | 0x01, 101, 9, 4800, self.SSRC)
                    + struct.pack("!I", 77) + struct.pack("!HHI", 0xBEDE, 1, 0)
                    + sp.build_event(12, 160, end=True))
        cases = [
            # name, datagrams, digits, packets counted, payload types
            ("digit then hash, end packets repeated", one + hash_, "1#", len(one + hash_), [101]),
            ("same digit twice is two events", twice_a + twice_b, "11", len(twice_a + twice_b), [101]),
            ("start packets lost, only the ends arrive", lost, "5", len(lost), [101]),
            ("audio around an event is not a digit", a0 + star + a1, "*", len(a0 + star + a1), [0, 101]),
            ("same timestamp from two senders", two_senders_a + two_senders_b, "23",
             len(two_senders_a + two_senders_b), [101]),
            ("CSRC and header extension skipped", [csrc_ext], "A", 1, [101]),
            ("not RTP at all", [b"", b"\x00" * 20, b"hello"], "", 0, []),
        ]
        for name, datagrams, digits, count, pts in cases:
            with self.subTest(name):
                with sp.RtpEventSink() as sink:
                    self.send_all(sink, datagrams)
                    deadline = time.monotonic() + 3
                    while sink.packets + sink.invalid < len(datagrams) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertEqual(sink.digits(), digits)
                    self.assertEqual(sink.packets, count)
                    self.assertEqual(sink.payload_types(), pts)

    def test_event_keeps_longest_duration_and_end(self):
        packets, _ = self.event_packets(9, ts=100, seq=1, updates=4, ends=2)
        with sp.RtpEventSink() as sink:
            self.send_all(sink, packets)
            self.assertEqual(sink.wait_digits("9", 3), "9")
            sink.wait_packets(len(packets), 3)
            self.assertEqual(sink.events(), [(9, 10, 800, True)])


@unittest.skipUnless(HAVE_PROGRAMS, "sipp and kamailio are needed")
class RegistrarTest(unittest.TestCase):
    """REGISTER with digest authentication against the account table."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="sip-selftest-")
        if not os.environ.get("DC_SIP_KEEP"):
            cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.kam = sp.Kamailio(cls.work)
        cls.addClassCleanup(cls.kam.stop)

    def sipp(self, scenario, **kw):
        s = sp.Sipp(scenario, remote=(self.kam.host, self.kam.port), workdir=self.work,
                    timeout=SIPP_TIMEOUT, **kw)
        self.addCleanup(s.stop)
        return s

    def test_register_with_right_password_then_unregister(self):
        for run, (transport, name) in enumerate((("u1", "UDP"), ("t1", "TCP"))):
            with self.subTest(name):
                reg = self.sipp("register_uac", service="+8613800000001", password="imsPass1",
                                transport=transport, variables={"hold_ms": 2000})
                self.assertTrue(self.kam.wait_registered("+8613800000001", True, 5), reg.report())
                self.assertEqual(self.kam.registered()["+8613800000001"],
                                 ["sip:+8613800000001@127.0.0.1:%d;transport=%s" % (reg.port, name)])
                self.assertEqual(reg.wait(WAIT), 0, reg.report())
                self.assertTrue(self.kam.wait_registered("+8613800000001", False, 3), self.kam.registered())
                statuses = [l for l in reg.messages().splitlines() if l.startswith("SIP/2.0 ")]
                self.assertEqual(statuses, ["SIP/2.0 401 Unauthorized", "SIP/2.0 200 OK"] * 2)
                lines = self.kam.wait_log_lines("REGISTER ok aor=+8613800000001", 2 * (run + 1))
                self.assertEqual([("expires=300" in l, "expires=0" in l, "proto=" + name.lower() in l)
                                  for l in lines[-2:]], [(True, False, True), (False, True, True)], lines)

    def test_refused_registrations_get_403(self):
        cases = [
            # name, To user, digest user, password
            ("wrong password", "+8613800000002", None, "imsPass1"),
            ("unknown user", "+8613899999999", None, "imsPass1"),
            ("digest user other than the To user", "+8613800000001", "+8613800000002", "imsPass2"),
        ]
        for name, service, user, password in cases:
            with self.subTest(name):
                reg = self.sipp("register_refused", service=service, user=user, password=password)
                self.assertEqual(reg.wait(WAIT), 0, reg.report())
                self.assertIn("SIP/2.0 403 Forbidden", reg.messages())
                self.assertNotIn(service, self.kam.registered())

    def test_register_helper_and_expiry(self):
        registrar = (self.kam.host, self.kam.port)
        contact = "sip:+8613800000002@127.0.0.1:5"
        self.assertEqual(sp.register(registrar, "+8613800000002", "wrong", contact), 403)
        self.assertEqual(sp.register(registrar, "+8613800000002", "imsPass2", contact, expires=1), 200)
        self.assertEqual(self.kam.registered().get("+8613800000002"), [contact])
        # The registrar forgets a contact whose time ran out (1 s, swept every 2 s).
        self.assertTrue(self.kam.wait_registered("+8613800000002", False, 6))


@unittest.skipUnless(HAVE_PROGRAMS, "sipp and kamailio are needed")
class ProxyTest(unittest.TestCase):
    """Calls through the proxy: to the far party, to a registered contact, refused,
    cancelled."""

    def setUp(self):
        self.work = _workdir(self)
        self.rtp = sp.RtpEventSink()
        self.addCleanup(self.rtp.close)
        self.far = self.start("far_uas", keys={"rtp_port": self.rtp.port})
        self.kam = sp.Kamailio(self.work, far_party=(self.far.host, self.far.port))
        self.addCleanup(self.kam.stop)

    def start(self, scenario, remote=None, **kw):
        s = sp.Sipp(scenario, remote=remote, workdir=self.work, timeout=SIPP_TIMEOUT, **kw)
        self.addCleanup(s.stop)
        return s

    def call(self, scenario, number, **kw):
        return self.start(scenario, remote=(self.kam.host, self.kam.port), service=number, **kw)

    def test_call_to_other_number_reaches_far_party_and_ends_with_bye(self):
        caller = self.call("caller_uac", sp.FAR_NUMBER, variables={"talk_ms": 300})
        self.assertEqual(caller.wait(WAIT), 0, caller.report())
        self.assertEqual(self.far.wait(WAIT), 0, self.far.report())
        far_trace = self.far.messages()
        self.assertIn("INVITE sip:%s@" % sp.FAR_NUMBER, far_trace)
        # The answer offers PCMU and telephone-event at the test's RTP sink.
        self.assertIn("m=audio %d RTP/AVP 0 101" % self.rtp.port, caller.messages())
        self.assertIn("a=rtpmap:101 telephone-event/8000", caller.messages())
        # ACK and BYE came through the proxy: its Via is on top of them.
        proxy_via = "Via: SIP/2.0/UDP 127.0.0.1:%d;" % self.kam.port
        for method in ("ACK", "BYE"):
            block = [b for b in far_trace.split("-----") if ("\n%s sip:" % method) in b]
            self.assertTrue(block and proxy_via in block[0], method + far_trace[-3000:])
        self.assertTrue(self.kam.log_lines("-> far party sip:127.0.0.1:%d" % self.far.port))

    def test_far_party_hangs_up_through_the_proxy(self):
        self.far.stop()
        hanging = self.start("far_uas", variables={"hangup_ms": 300})
        self.kam.set_far_party(hanging.host, hanging.port)
        caller = self.call("caller_uac", sp.FAR_NUMBER, variables={"talk_ms": 8000})
        code = caller.wait(WAIT)
        # The caller listens for the BYE in 100 ms slices; a BYE that lands in the instant
        # between two slices is answered by SIPp's default behaviour (200, call counted as
        # aborted) rather than by the scenario. Either way the BYE came and was answered.
        if code != 0:
            self.assertIn("Aborting call on an unexpected BYE", caller.errors(), caller.report())
        self.assertEqual(hanging.wait(WAIT), 0, hanging.report())
        trace = caller.messages()
        received_bye = [b for b in trace.split("-----") if "received" in b and "\nBYE sip:" in b]
        self.assertTrue(received_bye, trace[-3000:])
        self.assertIn("Via: SIP/2.0/UDP 127.0.0.1:%d;" % self.kam.port, received_bye[0])
        self.assertNotIn("BYE sip:", "".join(b for b in trace.split("-----") if "sent" in b))

    def test_call_to_registered_user_goes_to_its_contact(self):
        callee = self.start("far_uas", variables={"answer_ms": 100})
        contact = "sip:+8613800000001@127.0.0.1:%d" % callee.port
        self.assertEqual(sp.register((self.kam.host, self.kam.port), "+8613800000001", "imsPass1", contact), 200)
        caller = self.call("caller_uac", "+8613800000001", variables={"talk_ms": 200})
        self.assertEqual(caller.wait(WAIT), 0, caller.report())
        self.assertEqual(callee.wait(WAIT), 0, callee.report())
        self.assertIn("INVITE %s SIP/2.0" % contact, callee.messages())
        self.assertEqual(self.far.messages(), "")

    def test_call_to_account_not_registered_is_480(self):
        caller = self.call("caller_uac", "+8613800000002")
        self.assertEqual(caller.wait(WAIT), 1)
        self.assertIn("SIP/2.0 480 ", caller.messages())
        self.assertEqual(self.far.messages(), "")

    def test_far_party_changed_while_running_and_busy(self):
        busy = self.start("far_busy")
        self.kam.set_far_party(busy.host, busy.port)
        caller = self.call("caller_uac", sp.FAR_NUMBER)
        self.assertEqual(caller.wait(WAIT), 1)
        self.assertIn("SIP/2.0 486 Busy Here", caller.messages())
        self.assertEqual(busy.wait(WAIT), 0, busy.report())
        self.assertEqual(self.far.messages(), "")

    def test_cancel_while_ringing(self):
        self.far.stop()
        slow = self.start("far_uas", variables={"answer_ms": 5000})
        self.kam.set_far_party(slow.host, slow.port)
        caller = self.call("caller_cancel", sp.FAR_NUMBER, variables={"ring_ms": 300})
        self.assertEqual(caller.wait(WAIT), 0, caller.report())
        self.assertEqual(slow.wait(WAIT), 0, slow.report())
        self.assertIn("SIP/2.0 487 Request Terminated", caller.messages())
        self.assertIn("SIP/2.0 487 Request Terminated", slow.messages())
        self.assertNotIn("application/sdp", slow.messages().split("CANCEL sip:")[0].split("180 Ringing")[1])


if __name__ == "__main__":
    unittest.main()
