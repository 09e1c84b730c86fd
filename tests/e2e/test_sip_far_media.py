"""SIP scenarios of what a far party (or a stranger) may send a call, against what the
client shows from outside (SIP at SIPp, RTP at the listener, the reports to the dial
server, the recording, the SDK log):

- during a call a third loopback address (127.0.0.3) sends silence to the client's RTP
  port at 100 packets a second, a new SSRC in each: the recording still holds the far
  party's tone at its full level, and the SDK log counts the stranger's packets dropped;
- an incoming offer of static payload types without a=rtpmap lines is answered 200 with
  the codec it lists first (PCMA), and the client's RTP carries it;
- an incoming call from a "number" of 40 digits is reported to the dial server as from
  "anonymous" (the raw text in the SDK log), and the dial server's callon for that caller
  answers it;
- incoming offers the client cannot send to (an IPv6 address, a host name, a multicast
  group, port 0) are refused with 488, logged, and never reach the dial server;
- an outgoing call answered without a=rtpmap lines connects; one answered with SDP the
  client cannot use is acknowledged and ended at once with a BYE, its reason in the log.

Native builds with the SIP engine only."""
import math
import os
import re
import socket
import struct
import threading
import time
import unittest

from harness import ACCOUNT, STEP, native_only, wait_until
from sip_case import USER, SipCase, sip_messages, sp, write_wav

DISPLAY = ACCOUNT["display"]
TONE_LEVEL = 8000  # peak of the far party's tone (sippeers.pcmu_tone)
STRANGER = "127.0.0.3"


def wav_samples(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    samples = data[at + 8:] if at >= 0 else b""
    samples = samples[:len(samples) - len(samples) % 2]
    return struct.unpack("<%dh" % (len(samples) // 2), samples)


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def offered_port(far):
    """The client's RTP port, from the SDP of the INVITE the far party received."""
    for sent, text in sip_messages(far.messages()):
        m = re.search(r"(?m)^m=audio (\d+) ", text)
        if not sent and text.startswith("INVITE ") and m:
            return int(m.group(1))
    return None


class Stranger:
    """Silence (PCMU) from STRANGER to (host, port), 100 packets a second, each with an
    SSRC of its own, until stopped."""

    def __init__(self, host, port):
        self.sent = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((STRANGER, 0))
        self._to = (host, port)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="stranger", daemon=True)
        self._thread.start()

    def _run(self):
        ssrc = 0x5000
        while not self._stop.wait(0.01):
            ssrc += 1
            self._sock.sendto(sp.build_rtp(0, self.sent, self.sent * 160, ssrc, b"\xff" * 160), self._to)
            self.sent += 1

    def stop(self):
        self._stop.set()
        self._thread.join(2.0)
        self._sock.close()


@native_only("the scenarios of media run natively")
class SipFarMedia(SipCase):
    def online(self, **conf):
        conf.setdefault("play_file", write_wav(os.path.join(self.work, "quiet.wav"), 20, 60))
        return super().online(**conf)

    def ends(self):
        return [r for r in self.sims.dial.records() if r["cmd"] == "session_end"]

    # ---- RTP from a third address ---------------------------------------------------------
    def test_a_stranger_sending_new_streams_is_not_heard(self):
        sink = sp.RtpEventSink(talk_back=True, talk_payload=sp.pcmu_tone(level=TONE_LEVEL))
        self.addCleanup(sink.close)
        rec = os.path.join(self.work, "rec")
        os.makedirs(rec)
        far = self.far_party(rtp=sink, timeout=60)
        c = self.online(record_dir=rec)
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertGreaterEqual(sink.wait_packets(10, STEP), 10, "no RTP from the client")
        port = offered_port(far)
        self.assertIsNotNone(port, far.report())
        stranger = Stranger("127.0.0.1", port)
        self.addCleanup(stranger.stop)
        wait_until(lambda: stranger.sent >= 300 or None, STEP, "three seconds of the stranger")
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        stranger.stop()
        self.assertEqual(0, far.wait(STEP), far.report())

        def recording():
            files = [os.path.join(rec, f) for f in os.listdir(rec)]
            return files if files and os.path.getsize(files[0]) > 3 * 16000 else None
        samples = wav_samples(wait_until(recording, STEP, "the call's recording")[0])
        # The first half second fills the jitter buffer; the rest is the far party's tone
        # (this end plays a tone of peak 60). The stranger's silence, if heard, takes each
        # new stream's depth of frames: with every source heard the level falls to about 40.
        heard = rms(samples[4000:])
        self.assertGreater(heard, 0.8 * TONE_LEVEL / math.sqrt(2),
                           "the far party's tone fell to RMS %.0f while a stranger sent" % heard)
        m = wait_until(lambda: re.search(r"call 1: (\d+) RTP packets from other addresses than the far "
                                         r"party's dropped", self.sdk_log(c)), STEP, "the count of dropped RTP")
        self.assertGreaterEqual(int(m.group(1)), 250)
        self.assertLessEqual(int(m.group(1)), stranger.sent)
        # The call's RTP still came from the client's own port, and only from there.
        self.assertEqual({("127.0.0.1", port)}, sink.sources())

    # ---- incoming offers --------------------------------------------------------------------
    def caller(self, conn, media):
        return self.sipp("caller_offer", remote=(self.kam.host, self.kam.port), service=USER,
                         keys={"caller": "13700000000", "sdp_conn": conn, "sdp_media": media},
                         variables={"talk_ms": 1500}, timeout=30)

    def test_an_offer_of_static_types_without_rtpmap_is_answered_with_its_codec(self):
        c = self.online()
        peer = self.caller("IN IP4 127.0.0.1", "audio %d RTP/AVP 8 0 101" % self.rtp.port)
        self.sims.dial_wait(cmd="callin")
        self.sims.dial.send_command({"cmd": "callon", "caller": "13700000000", "callee": DISPLAY,
                                     "price": "1", "money": "5"})
        self.sims.dial_wait(cmd="session_start")
        self.assertGreaterEqual(self.rtp.wait_packets(10, STEP), 10, "no RTP from the client")
        self.sims.dial_wait(cmd="session_end")
        self.assertEqual(0, peer.wait(STEP), peer.report())
        answers = [t for sent, t in sip_messages(peer.messages()) if not sent and t.startswith("SIP/2.0 200")
                   and "m=audio" in t]
        self.assertTrue(answers, peer.report())
        self.assertRegex(answers[0], r"(?m)^m=audio \d+ RTP/AVP 8[ \r\n]")
        self.assertEqual([8], self.rtp.payload_types())
        self.assertNotIn("refused", self.sdk_log(c))

    def test_a_caller_number_that_is_none_is_reported_as_anonymous(self):
        c = self.online()
        raw = "1234567890" * 4
        peer = self.sipp("caller_uac", remote=(self.kam.host, self.kam.port), service=USER,
                         keys={"caller": raw}, variables={"talk_ms": 500}, timeout=30)
        callin = self.sims.dial_wait(cmd="callin")["json"]
        self.assertEqual(("anonymous", DISPLAY), (callin["caller"], callin["callee"]))
        self.sims.dial.send_command({"cmd": "callon", "caller": "anonymous", "callee": DISPLAY,
                                     "price": "1", "money": "5"})
        start = self.sims.dial_wait(cmd="session_start")["json"]
        self.assertEqual("anonymous", start["caller"])
        self.sims.dial_wait(cmd="session_end")
        self.assertEqual(0, peer.wait(STEP), peer.report())
        self.assertIn('the caller\'s number "%s" is not a number; reported as anonymous' % raw, self.sdk_log(c))

    def test_offers_the_client_cannot_send_to_are_refused_488(self):
        c = self.online()
        port = self.rtp.port
        cases = [
            ("IN IP6 ::1", "audio %d RTP/AVP 0" % port, "IPv6"),
            ("IN IP4 far.invalid", "audio %d RTP/AVP 0" % port, "a name"),
            ("IN IP4 239.1.2.3", "audio %d RTP/AVP 0" % port, "multicast"),
            ("IN IP4 127.0.0.1", "audio 0 RTP/AVP 0", "port 0"),
        ]
        for n, (conn, media, why) in enumerate(cases, 1):
            peer = self.caller(conn, media)
            self.assertEqual(0, peer.wait(STEP), peer.report())
            finals = [t.split("\n", 1)[0] for sent, t in sip_messages(peer.messages())
                      if not sent and re.match(r"SIP/2.0 [2-6]\d\d", t)]
            self.assertEqual(["SIP/2.0 488 Not Acceptable Here"], finals, "%s: %s" % (conn, peer.report()))
            log = wait_until(lambda: self.sdk_log(c).count("refused (488)") >= n and self.sdk_log(c), STEP,
                             "the refusal's log line")
            self.assertRegex(log, r"refused \(488\), its SDP: [^\n]*" + why)
        self.assertFalse([r for r in self.sims.dial.records() if r["cmd"] in ("callin", "session_end")])
        self.assertEqual(0, self.rtp.packets)

    # ---- answers to our offer -------------------------------------------------------------
    def far_answer(self, conn, media):
        far = self.sipp("far_answer", keys={"sdp_conn": conn, "sdp_media": media}, timeout=30)
        self.kam.set_far_party(far.host, far.port)
        return far

    def test_an_answer_without_rtpmap_connects(self):
        far = self.far_answer("IN IP4 127.0.0.1", "audio %d RTP/AVP 0 101" % self.rtp.port)
        c = self.online()
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertGreaterEqual(self.rtp.wait_packets(25, STEP), 25, "no RTP from the client")
        self.assertFalse(self.ends(), "the call ended by itself")
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assertEqual([0], self.rtp.payload_types())
        self.assertIn("call 1 hung up here", self.sdk_log(c))

    def test_an_answer_the_client_cannot_use_is_acknowledged_and_ended(self):
        far = self.far_answer("IN IP4 224.0.1.1", "audio %d RTP/AVP 0" % self.rtp.port)
        c = self.online()
        self.callout()
        end = self.sims.dial_wait(cmd="session_end")["json"]
        self.assertEqual(("out", ""), (end["type"], end["session_id"]))
        self.assertEqual(0, far.wait(STEP), far.report())
        got = [t.split(" ", 1)[0] for sent, t in sip_messages(far.messages()) if not sent]
        self.assertEqual(["INVITE", "ACK", "BYE"], [m for m in got if m in ("INVITE", "ACK", "BYE")], far.report())
        self.assertIn("call 1 ended: the far party answered with SDP we cannot use (a multicast connection "
                      "address); BYE sent", self.sdk_log(c))
        self.assertFalse([r for r in self.sims.dial.records() if r["cmd"] == "session_start"])


if __name__ == "__main__":
    unittest.main()
