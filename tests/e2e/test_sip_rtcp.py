"""RTCP of a SIP call against a far party of our own on loopback: the client's reports
(sender reports every 5 s on its RTP port + 1, to the far party's RTP port + 1) parse, and
the round-trip time it reckons from the far party's receiver report (A - LSR - DLSR) is the
one the far party made it: it holds each report 400 ms and says 100 ms, so 300 ms and the
loopback's few. At the call's end both logs hold the call's figures in one line: the SDK
log and the main log.

SIPp answers the call; its RTP (RtpEventSink) talks back. SIPp itself sends no RTCP, so
the RTCP party here is a socket of this test on the far party's RTP port + 1.

Native builds with the SIP engine only."""
import re
import socket
import struct
import threading
import time
import unittest

from harness import STEP, native_only, wait_until
from sip_case import SipCase, sp

HOLD_S = 0.4      # how long the far party really holds a sender report
CLAIMED_S = 0.1   # the DLSR it reports
FAR_SSRC = 0x1234ABCD
FAR_LOST = 3


def parse_compound(data):
    """[(packet type, count, body)] of an RTCP compound packet; raises ValueError when it
    does not parse (version, lengths)."""
    out = []
    while data:
        if len(data) < 4:
            raise ValueError("short header")
        first, pt, words = struct.unpack("!BBH", data[:4])
        if first >> 6 != 2:
            raise ValueError("version %d" % (first >> 6))
        size = 4 * (words + 1)
        if size > len(data):
            raise ValueError("length %d past the datagram's %d" % (size, len(data)))
        out.append((pt, first & 0x1F, data[4:size]))
        data = data[size:]
    return out


def report_blocks(body, count, offset):
    blocks = []
    for i in range(count):
        b = body[offset + 24 * i: offset + 24 * (i + 1)]
        ssrc, lost_word, highest, jitter, lsr, dlsr = struct.unpack("!IIIIII", b)
        blocks.append({"ssrc": ssrc, "lost": lost_word & 0xFFFFFF, "highest": highest, "jitter": jitter,
                       "lsr": lsr, "dlsr": dlsr})
    return blocks


class RtcpParty:
    """The far party's RTCP: records what the client sends to (host, port) and answers each
    sender report with a receiver report about the client's stream, HOLD_S after it came,
    with DLSR CLAIMED_S."""

    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.lock = threading.Lock()
        self.reports = []   # parsed compounds the client sent
        self.errors = []
        self.answered = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, name="rtcp-party", daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.1)
        while not self.stop_event.is_set():
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                compound = parse_compound(data)
            except ValueError as e:
                with self.lock:
                    self.errors.append(str(e))
                continue
            with self.lock:
                self.reports.append(compound)
            for pt, count, body in compound:
                if pt != 200:
                    continue
                ssrc, ntp_hi, ntp_lo = struct.unpack("!III", body[:12])
                lsr = ((ntp_hi & 0xFFFF) << 16) | (ntp_lo >> 16)
                time.sleep(HOLD_S)
                rr = struct.pack("!BBHI", 0x81, 201, 7, FAR_SSRC) + struct.pack(
                    "!IIIIII", ssrc, FAR_LOST, 1000, 80, lsr, int(CLAIMED_S * 65536))
                self.sock.sendto(rr, source)
                with self.lock:
                    self.answered += 1

    def close(self):
        self.stop_event.set()
        self.thread.join(2.0)
        self.sock.close()


@native_only()
class SipRtcpTest(SipCase):
    def far_with_rtcp(self):
        """An RTP sink that talks back and an RTCP party on its port + 1."""
        for _ in range(20):
            sink = sp.RtpEventSink(talk_back=True)
            try:
                party = RtcpParty(sink.host, sink.port + 1)
            except OSError:
                sink.close()
                continue
            self.addCleanup(sink.close)
            self.addCleanup(party.close)
            return sink, party
        self.skipTest("no free pair of ports for RTP and RTCP")

    def test_reports_parse_and_the_round_trip_is_the_far_partys(self):
        sink, party = self.far_with_rtcp()
        far = self.far_party(rtp=sink, timeout=60)
        c = self.online()
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertGreaterEqual(sink.wait_packets(10, STEP), 10, "no RTP from the client")
        # The first report 5 s after the media start, answered HOLD_S later.
        wait_until(lambda: party.answered >= 1, 10.0, "a sender report answered")
        time.sleep(0.3)
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertEqual(0, far.wait(STEP), far.report())

        with party.lock:
            reports, errors = list(party.reports), list(party.errors)
        self.assertEqual([], errors)
        first = reports[0]
        kinds = [pt for pt, _, _ in first]
        self.assertEqual(200, kinds[0], "a sender report first: %s" % kinds)
        self.assertIn(202, kinds, "SDES (CNAME) in the compound: %s" % kinds)
        _, count, body = first[0]
        sender, _, _, _, packets, octets = struct.unpack("!IIIIII", body[:24])
        self.assertGreaterEqual(packets, 150, "RTP packets the report says were sent in ~5 s")
        self.assertEqual(packets * 160, octets)
        # One block about the far party's stream: it has been receiving all along.
        blocks = report_blocks(body, count, 24)
        self.assertEqual(1, len(blocks), blocks)
        self.assertNotEqual(sender, blocks[0]["ssrc"])
        self.assertGreaterEqual(blocks[0]["highest"] & 0xFFFF, 100, blocks)

        line = c.wait_log("call 1 media:")
        sdk = self.sdk_log(c)
        m = re.search(r"call 1 media: .*rtt ([0-9.]+) ms.*far end: (\d+) reports, lost (\d+) .*MOS ([0-9.]+)", sdk)
        self.assertTrue(m, sdk[-2000:])
        rtt = float(m.group(1))
        self.assertGreaterEqual(rtt, (HOLD_S - CLAIMED_S) * 1000 - 5)
        self.assertLessEqual(rtt, (HOLD_S - CLAIMED_S) * 1000 + 80)
        self.assertGreaterEqual(int(m.group(2)), 1)
        self.assertEqual(FAR_LOST, int(m.group(3)))
        self.assertGreater(float(m.group(4)), 1.0)
        # The main log's line is the same figures.
        self.assertIn("rtt %s ms" % m.group(1), line)


if __name__ == "__main__":
    unittest.main()
