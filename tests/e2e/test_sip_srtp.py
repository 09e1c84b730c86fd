"""SIP scenarios of SRTP (keys in the SDP, a=crypto) against a far party of the test's own,
behind Kamailio: a Python user agent that answers the client's INVITE with SDP of its
choosing and talks SRTP with libsrtp (pylibsrtp):

- srtp = optional: the offer is RTP/AVP with two crypto lines (the 80- and 32-bit tags,
  keys of 30 bytes, each its own); answered with a key, the client's RTP is encrypted (its
  payload is not the G.711 of the client's tone; decrypted with the offered key it is), and
  the far party's SRTP is heard (the call's recording holds its tone);
- an incoming RTP/SAVP offer is answered with the first of its crypto lines we can use (not
  an unknown suite, not one with an MKI) and a key of the client's own;
- srtp = mandatory: the offer is RTP/SAVP; an answer without crypto is acknowledged and
  ended with a BYE, its reason in the log, and no RTP is ever sent; an incoming plain offer
  is refused 488;
- SRTP over a transport other than TLS without srtp_over_plain: an Error at start says SRTP
  is off, and the offer is plain.
No key ever appears in a log.

Native builds with the SIP engine only."""
import base64
import math
import os
import re
import secrets
import socket
import struct
import sys
import threading
import time
import unittest

from harness import ACCOUNT, STEP, native_only, wait_until
from sip_case import USER, SipCase, sip_messages, sp, write_wav

try:
    import pylibsrtp
except ImportError:  # Debian's package, under another interpreter than the system's
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import pylibsrtp
    except ImportError:
        pylibsrtp = None

DISPLAY = ACCOUNT["display"]
TONE_LEVEL = 8000  # the far party's tone (sippeers.pcmu_tone)
OUR_LEVEL = 3000   # the client's play file, a 440 Hz tone
SUITES = {"AES_CM_128_HMAC_SHA1_80": 10, "AES_CM_128_HMAC_SHA1_32": 4}  # tag lengths


def ulaw_to_linear(data):
    out = []
    for b in data:
        u = ~b & 0xFF
        t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
        out.append((0x84 - t) if u & 0x80 else (t - 0x84))
    return out


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def wav_samples(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    samples = data[at + 8:] if at >= 0 else b""
    samples = samples[:len(samples) - len(samples) % 2]
    return struct.unpack("<%dh" % (len(samples) // 2), samples)


def crypto_lines(sdp):
    """[(tag, suite, key bytes, the whole value)] of an SDP's a=crypto lines."""
    out = []
    for m in re.finditer(r"(?m)^a=crypto:(\d+) (\S+) inline:([A-Za-z0-9+/=]+)(\S*)\s*$", sdp):
        out.append((int(m.group(1)), m.group(2), base64.b64decode(m.group(3)), m.group(0).strip()))
    return out


class FarParty:
    """A SIP user agent on 127.0.0.1 that answers one INVITE (from Kamailio) with 200 and
    its SDP: an a=crypto line answering the offer's line with answer_tag (none: no crypto).
    Its RTP socket keeps what comes (raw) and, with keys, decrypts it and sends its tone
    back encrypted every 20 ms. Ends by itself after `seconds`."""

    def __init__(self, answer_tag=1, seconds=40.0):
        self.answer_tag = answer_tag
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind(("127.0.0.1", 0))
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", 0))
        self.sip.settimeout(0.05)
        self.rtp.settimeout(0.02)
        self.host, self.port = self.sip.getsockname()
        self.rtp_port = self.rtp.getsockname()[1]
        self.key = os.urandom(30)
        self.received = []     # [(method or status line, text)]
        self.offer = None      # the INVITE's SDP
        self.raw = []          # the client's RTP packets as they came
        self.clear = []        # their payloads decrypted
        self.failed = 0        # packets that did not decrypt
        self.sent = 0
        self.hung_up = False
        self._rx = self._tx = None
        self._to = None        # the client's RTP address
        self._deadline = time.monotonic() + seconds
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="far-srtp", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(3.0)
        self.sip.close()
        self.rtp.close()

    def methods(self):
        return [m for m, _ in self.received]

    @staticmethod
    def _headers(text, name):
        return re.findall(r"(?mi)^%s:\s*(.*?)\r?$" % name, text)

    def _reply(self, text, src, status, body=""):
        lines = ["SIP/2.0 " + status]
        lines += ["Via: " + v for v in self._headers(text, "Via")]
        lines += ["Record-Route: " + v for v in self._headers(text, "Record-Route")]
        lines += ["From: " + self._headers(text, "From")[0]]
        to = self._headers(text, "To")[0]
        lines += ["To: " + (to if "tag=" in to else to + ";tag=far1")]
        lines += ["Call-ID: " + self._headers(text, "Call-ID")[0], "CSeq: " + self._headers(text, "CSeq")[0],
                  "Contact: <sip:far@%s:%d>" % (self.host, self.port)]
        if body:
            lines.append("Content-Type: application/sdp")
        lines.append("Content-Length: %d" % len(body))
        self.sip.sendto(("\r\n".join(lines) + "\r\n\r\n" + body).encode(), src)

    def _answer(self, text, src):
        body = text.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in text else ""
        self.offer = body
        m = re.search(r"(?m)^m=audio (\d+) (\S+)", body)
        c = re.search(r"(?m)^c=IN IP4 (\S+)", body)
        self._to = (c.group(1), int(m.group(1)))
        sdp = ("v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio %d %s 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
               % (self.rtp_port, m.group(2)))
        for tag, suite, key, _ in crypto_lines(body):
            if tag == self.answer_tag:
                self._keys(suite, key, self.key)
                sdp += "a=crypto:%d %s inline:%s\r\n" % (tag, suite, base64.b64encode(self.key).decode())
        sdp += "a=sendrecv\r\n"
        self._reply(text, src, "200 OK", sdp)

    def _keys(self, suite, theirs, ours):
        profile = (pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80 if suite.endswith("_80")
                   else pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_32)
        self._rx = pylibsrtp.Session(pylibsrtp.Policy(key=theirs, ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND,
                                                      srtp_profile=profile))
        self._tx = pylibsrtp.Session(pylibsrtp.Policy(key=ours, ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND,
                                                      srtp_profile=profile))

    def _on_sip(self, method, text, src):
        if method == "INVITE":
            self._answer(text, src)
        elif method in ("BYE", "CANCEL", "OPTIONS", "INFO"):
            self._reply(text, src, "200 OK")

    def _run(self):
        threads = [threading.Thread(target=f, name="far-" + f.__name__, daemon=True)
                   for f in (self._listen, self._talk)]
        for t in threads:
            t.start()
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                data, src = self.sip.recvfrom(65536)
            except socket.timeout:
                continue
            text = data.decode("utf-8", "replace")
            first = text.split("\r\n", 1)[0]
            method = first.split(" ", 1)[0] if not first.startswith("SIP/2.0") else first
            self.received.append((method, text))
            self._on_sip(method, text, src)
        self._stop.set()
        for t in threads:
            t.join(2.0)

    def _listen(self):
        while not self._stop.is_set():
            try:
                pkt = self.rtp.recv(2048)
            except socket.timeout:
                continue
            self.raw.append(pkt)
            if self._rx:
                try:
                    self.clear.append(self._rx.unprotect(pkt)[12:])
                except Exception:
                    self.failed += 1

    def _talk(self):
        """The tone, encrypted, every 20 ms from the answer until the BYE."""
        tone = sp.pcmu_tone(level=TONE_LEVEL)
        start = None
        while not self._stop.is_set() and "BYE" not in self.methods() and not self.hung_up:
            if not (self._tx and self._to):
                time.sleep(0.01)
                continue
            if start is None:
                start = time.monotonic()
            pkt = sp.build_rtp(0, self.sent, self.sent * 160, 0x5EC0, tone, marker=self.sent == 0)
            self.rtp.sendto(self._tx.protect(pkt), self._to)
            self.sent += 1
            time.sleep(max(0.0, start + 0.02 * self.sent - time.monotonic()))


class Caller(FarParty):
    """The same user agent calling the client through Kamailio: an INVITE from 13700000000
    offering RTP/SAVP with the crypto lines `offer_crypto` (values after "a=crypto:", keys
    of its own as {key}), the client's 200 acknowledged through the route it names, and a
    BYE once hang_up() is called. Its keys follow the client's answer."""

    def __init__(self, kam, offer_crypto, seconds=40.0):
        self.kam = (kam.host, kam.port)
        self.offer_crypto = offer_crypto
        self.answer = None     # the client's 200's SDP
        self._dialog = None
        super().__init__(answer_tag=None, seconds=seconds)

    def call(self):
        self.call_id = secrets.token_hex(8) + "@127.0.0.1"
        self.tag = secrets.token_hex(4)
        b64 = base64.b64encode(self.key).decode()
        sdp = ("v=0\r\no=caller 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio %d RTP/SAVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
               % self.rtp_port)
        sdp += "".join("a=crypto:%s\r\n" % c.format(key=b64) for c in self.offer_crypto) + "a=sendrecv\r\n"
        self._request("INVITE", "sip:%s@%s:%d" % (USER, self.kam[0], self.kam[1]), 1, [], sdp)

    def hang_up(self):
        self.hung_up = True
        ruri, routes, to = self._dialog
        self._request("BYE", ruri, 2, ["Route: " + r for r in routes], to=to)

    def _request(self, method, ruri, cseq, extra, body="", to=None):
        lines = ["%s %s SIP/2.0" % (method, ruri),
                 "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s;rport" % (self.port, secrets.token_hex(6)),
                 "Max-Forwards: 70", "From: <sip:13700000000@127.0.0.1>;tag=" + self.tag,
                 "To: " + (to or "<sip:%s@127.0.0.1>" % USER), "Call-ID: " + self.call_id,
                 "CSeq: %d %s" % (cseq, method),
                 "Contact: <sip:13700000000@127.0.0.1:%d>" % self.port] + list(extra)
        if body:
            lines.append("Content-Type: application/sdp")
        lines.append("Content-Length: %d" % len(body))
        self.sip.sendto(("\r\n".join(lines) + "\r\n\r\n" + body).encode(), self.kam)

    def _on_sip(self, method, text, src):
        if not method.startswith("SIP/2.0 200") or "INVITE" not in self._headers(text, "CSeq")[0]:
            return super()._on_sip(method, text, src)
        body = text.split("\r\n\r\n", 1)[1]
        self.answer = body
        m = re.search(r"(?m)^m=audio (\d+) ", body)
        c = re.search(r"(?m)^c=IN IP4 (\S+)", body)
        for tag, suite, key, _ in crypto_lines(body):
            ours = next((v for v in self.offer_crypto if v.split(" ")[:2] == [str(tag), suite]), None)
            if ours:
                self._keys(suite, key, self.key)
        contact = re.search(r"<([^>]+)>", self._headers(text, "Contact")[0]).group(1)
        routes = list(reversed(self._headers(text, "Record-Route")))
        self._dialog = (contact, routes, self._headers(text, "To")[0])
        self._request("ACK", contact, 1, ["Route: " + r for r in routes], to=self._dialog[2])
        self._to = (c.group(1), int(m.group(1)))


@native_only("the scenarios of media run natively")
@unittest.skipIf(pylibsrtp is None, "python3-pylibsrtp not installed")
class SipSrtp(SipCase):
    def online(self, **conf):
        conf.setdefault("play_file", write_wav(os.path.join(self.work, "tone.wav"), 20, OUR_LEVEL))
        return super().online(**conf)

    def far(self, **kwargs):
        f = FarParty(**kwargs)
        self.addCleanup(f.stop)
        self.kam.set_far_party(f.host, f.port)
        return f

    def assert_no_key_logged(self, c, keys):
        logs = self.sdk_log(c) + c.log()
        for key in keys:
            self.assertNotIn(base64.b64encode(key).decode(), logs)
        self.assertNotIn("inline:", logs)

    def test_optional_srtp_encrypts_both_ways(self):
        far = self.far(answer_tag=1)
        rec = os.path.join(self.work, "rec")
        os.makedirs(rec)
        c = self.online(srtp="optional", srtp_over_plain="yes", record_dir=rec)
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        wait_until(lambda: len(far.clear) >= 200 or None, STEP, "four seconds of the client's SRTP")
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        # The offer: plain profile, both suites, two keys of 30 bytes.
        self.assertRegex(far.offer, r"(?m)^m=audio \d+ RTP/AVP ")
        lines = crypto_lines(far.offer)
        self.assertEqual([(1, "AES_CM_128_HMAC_SHA1_80"), (2, "AES_CM_128_HMAC_SHA1_32")],
                         [(t, s) for t, s, _, _ in lines])
        self.assertEqual([30, 30], [len(k) for _, _, k, _ in lines])
        self.assertNotEqual(lines[0][2], lines[1][2])
        # What came is SRTP: a 10-byte tag after 160 bytes, the payload not our tone...
        self.assertEqual(0, far.failed)
        self.assertEqual({12 + 160 + 10}, {len(p) for p in far.raw[5:]})
        raw_level = rms(ulaw_to_linear(b"".join(p[12:172] for p in far.raw[25:100])))
        clear_level = rms(ulaw_to_linear(b"".join(far.clear[25:100])))
        self.assertGreater(clear_level, 0.8 * OUR_LEVEL / math.sqrt(2), "decrypted, the client's tone")
        self.assertLess(clear_level, 1.2 * OUR_LEVEL / math.sqrt(2))
        self.assertGreater(raw_level, 2 * clear_level, "the raw payload looks like the tone itself")
        self.assertTrue(all(p[12:172] != q for p, q in zip(far.raw[25:100], far.clear[25:100])))
        # ...and the far party's SRTP was heard: the recording holds its tone.
        def recording():
            files = [os.path.join(rec, f) for f in os.listdir(rec)]
            return files if files and os.path.getsize(files[0]) > 3 * 16000 else None
        samples = wav_samples(wait_until(recording, STEP, "the call's recording")[0])
        heard = rms(samples[8000:])
        self.assertGreater(heard, 0.7 * TONE_LEVEL / math.sqrt(2), "the far party's tone at RMS %.0f" % heard)
        log = self.sdk_log(c)
        self.assertIn("SRTP optional (SDES keys over udp)", log)
        self.assertIn("call 1: SRTP AES_CM_128_HMAC_SHA1_80", log)
        self.assert_no_key_logged(c, [k for _, _, k, _ in lines] + [far.key])

    def test_an_incoming_srtp_offer_is_answered_with_one_line_and_a_key_of_ours(self):
        c = self.online(srtp="optional", srtp_over_plain="yes")
        caller = Caller(self.kam, ["1 AES_256_CM_HMAC_SHA1_80 inline:{key}{key}",  # a suite we lack
                                   "2 AES_CM_128_HMAC_SHA1_80 inline:{key}|1:4",   # an MKI
                                   "3 AES_CM_128_HMAC_SHA1_32 inline:{key}|2^31"])
        self.addCleanup(caller.stop)
        caller.call()
        self.sims.dial_wait(cmd="callin")
        self.sims.dial.send_command({"cmd": "callon", "caller": "13700000000", "callee": DISPLAY,
                                     "price": "1", "money": "5"})
        start = self.sims.dial_wait(cmd="session_start")
        wait_until(lambda: len(caller.clear) >= 50 or None, STEP, "a second of the client's SRTP")
        caller.hang_up()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertRegex(caller.answer, r"(?m)^m=audio \d+ RTP/SAVP 0")
        lines = crypto_lines(caller.answer)
        self.assertEqual([(3, "AES_CM_128_HMAC_SHA1_32")], [(t, s) for t, s, _, _ in lines])
        self.assertNotEqual(caller.key, lines[0][2])
        self.assertEqual(0, caller.failed)
        self.assertEqual({12 + 160 + 4}, {len(p) for p in caller.raw[5:50]})  # a 32-bit tag
        clear_level = rms(ulaw_to_linear(b"".join(caller.clear[25:50])))
        self.assertGreater(clear_level, 0.8 * OUR_LEVEL / math.sqrt(2), "decrypted, the client's tone")
        self.assertIn("call 1: SRTP AES_CM_128_HMAC_SHA1_32", self.sdk_log(c))
        self.assert_no_key_logged(c, [caller.key, lines[0][2]])

    def test_mandatory_offers_savp_and_ends_a_plain_answer(self):
        far = self.far(answer_tag=None)
        c = self.online(srtp="mandatory", srtp_over_plain="yes")
        self.callout()
        end = self.sims.dial_wait(cmd="session_end")["json"]
        self.assertEqual("out", end["type"])
        wait_until(lambda: "BYE" in far.methods() or None, STEP, "the client's BYE")
        self.assertEqual(["INVITE", "ACK", "BYE"], [m for m in far.methods() if m in ("INVITE", "ACK", "BYE")])
        self.assertRegex(far.offer, r"(?m)^m=audio \d+ RTP/SAVP ")
        self.assertEqual(2, len(crypto_lines(far.offer)))
        self.assertIn("call 1 ended: the far party answered with SDP we cannot use (no SRTP key we can use "
                      "(no crypto line)); BYE sent", self.sdk_log(c))
        time.sleep(0.3)
        self.assertEqual([], far.raw, "plain RTP sent")
        self.assertFalse([r for r in self.sims.dial.records() if r["cmd"] == "session_start"])

    def test_mandatory_refuses_a_plain_offer_488(self):
        c = self.online(srtp="mandatory", srtp_over_plain="yes")
        peer = self.sipp("caller_offer", remote=(self.kam.host, self.kam.port), service=USER,
                         keys={"caller": "13700000000", "sdp_conn": "IN IP4 127.0.0.1",
                               "sdp_media": "audio %d RTP/AVP 0 101" % self.rtp.port},
                         variables={"talk_ms": 500}, timeout=30)
        self.assertEqual(0, peer.wait(STEP), peer.report())
        finals = [t.split("\n", 1)[0] for sent, t in sip_messages(peer.messages())
                  if not sent and re.match(r"SIP/2.0 [2-6]\d\d", t)]
        self.assertEqual(["SIP/2.0 488 Not Acceptable Here"], finals, peer.report())
        log = wait_until(lambda: "refused (488)" in self.sdk_log(c) and self.sdk_log(c), STEP, "the refusal")
        self.assertIn("its SDP: no SRTP key we can use (no crypto line)", log)
        self.assertFalse([r for r in self.sims.dial.records() if r["cmd"] == "callin"])
        self.assertEqual(0, self.rtp.packets)

    def test_srtp_over_plain_sip_stays_off_unless_allowed(self):
        far = self.far(answer_tag=1)
        c = self.online(srtp="mandatory")
        self.assertIn("srtp = mandatory needs sip_transport = tls (its keys would cross the network readable "
                      "over udp): SRTP is off, calls use plain RTP (srtp_over_plain = yes allows it)", self.sdk_log(c))
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        wait_until(lambda: len(far.raw) >= 25 or None, STEP, "the client's RTP")
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertRegex(far.offer, r"(?m)^m=audio \d+ RTP/AVP ")
        self.assertEqual([], crypto_lines(far.offer))
        self.assertEqual({12 + 160}, {len(p) for p in far.raw[5:]})  # plain RTP


if __name__ == "__main__":
    unittest.main()
