"""SIP scenarios of a call's media and of the dialog around it, each against what the
client shows from outside (SIP at SIPp and Kamailio, RTP at the listener, the reports to
the dial server, the recording):

- the far party holds the call, resumes it and refreshes the session with re-INVITEs:
  the client answers each (recvonly or inactive while held), keeps the call and sends
  RTP again once resumed, and hangs up on calloff;
- OPTIONS through the proxy to the registered client is answered 200;
- the wall clock steps 30 s back or forward during a call (an LD_PRELOAD library of the
  tests, tests/support/clockshift.c): RTP keeps its 50 packets a second and calloff still
  ends the call with one BYE that the far party answers;
- the far party sends its RTP from another port than its SDP names (symmetric RTP behind
  a NAT): the client takes that audio in (the recording holds the far party's tone) and
  keeps sending;
- the far party goes silent without a BYE: after rtp_timeout the client ends the call
  with a BYE of its own, says why in the SDK log, and the dial server gets session_end;
  a hold that lasts longer than rtp_timeout, silent all along, does not end the call.

The client plays a quiet tone throughout (play_file): its RTP then flows whatever the
engine does with silence, and its own sound stays far below the far party's tone in a
recording.

Native builds with the SIP engine only."""
import datetime
import os
import re
import struct
import subprocess
import time
import unittest

from harness import CLOCKSHIFT, STEP, native_only, wait_until
from sip_case import USER, SipCase, sip_messages, sp, write_wav

PACKETS_PER_SECOND = 50   # PCMU, 20 ms a packet
QUIET = 60                # peak of the tone the client plays


def sdp_direction(text):
    """The audio direction a SIP message's SDP states ("sendrecv" when it names none)."""
    body = text.split("\n\n", 1)[1] if "\n\n" in text else ""
    m = re.search(r"(?m)^a=(sendrecv|sendonly|recvonly|inactive)\s*$", body)
    return m.group(1) if m else "sendrecv"


def wav_peak(path):
    """The largest absolute 16-bit sample of a WAV file's data chunk (read up to the end
    of the file, so that a header not yet finished does not matter)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    if at < 0:
        return 0
    samples = data[at + 8:]
    samples = samples[:len(samples) - len(samples) % 2]
    return max((abs(v) for v in struct.unpack("<%dh" % (len(samples) // 2), samples)), default=0)


@native_only("the scenarios of media and clock run natively")
class SipMedia(SipCase):
    def online(self, **conf):
        conf.setdefault("play_file", write_wav(os.path.join(self.work, "quiet.wav"), 20, QUIET))
        return super().online(**conf)

    def started_call(self, far):
        """Callout to far; returns the session_start record once RTP from the client flows."""
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertGreaterEqual(self.rtp.wait_packets(10, STEP), 10, "no RTP from the client")
        return start

    def hang_up(self, c, far, start):
        """calloff; the call ends here with one BYE the far party answers."""
        self.assertFalse(self.ends(), "the call ended before the calloff")
        self.calloff()
        end = self.sims.dial_wait(cmd="session_end", since=start["index"])["json"]
        self.assertEqual(start["json"]["session_id"], end["session_id"])
        self.assertEqual(0, far.wait(STEP), far.report())
        byes = [t for sent, t in sip_messages(far.messages()) if not sent and t.startswith("BYE ")]
        self.assertEqual(1, len(byes), far.report())
        self.assertIn("call 1 hung up here", self.sdk_log(c))
        self.assertEqual(1, len(self.ends()))

    def ends(self):
        return [r for r in self.sims.dial.records() if r["cmd"] == "session_end"]

    def rtp_rate(self, sink, start):
        """RTP packets that arrived at sink in the second after the monotonic time start
        (waits for that second to pass)."""
        time.sleep(max(0.0, start + 1.05 - time.monotonic()))
        return sink.count_between(start, start + 1.0)

    # ---- re-INVITEs from the far party --------------------------------------------------
    def test_far_party_holds_resumes_and_refreshes_the_call(self):
        far = self.far_party("far_reinvite", timeout=60, variables={"gap_ms": 500})
        c = self.online()
        start = self.started_call(far)

        def acked(cseq):
            return any(sent and t.startswith("ACK ") and re.search(r"(?m)^CSeq: %d ACK" % cseq, t)
                       for sent, t in sip_messages(far.messages())) or None
        wait_until(lambda: acked(3) or far.wait(0) is not None, STEP, "the third re-INVITE's ACK")
        self.assertTrue(acked(3), far.report())
        answers = {}
        for sent, text in sip_messages(far.messages()):
            m = re.search(r"(?m)^CSeq: (\d+) INVITE", text)
            if not sent and m and text.startswith("SIP/2.0 200"):
                answers[int(m.group(1))] = sdp_direction(text)
        self.assertIn(answers.get(1), ("recvonly", "inactive"), "answer to the hold: %s" % far.report())
        self.assertEqual("sendrecv", answers.get(2), "answer to the resume: %s" % far.report())
        self.assertEqual("sendrecv", answers.get(3), "answer to the refresh: %s" % far.report())
        # Resumed and refreshed: the client sends again, and the call is still up.
        self.assertGreaterEqual(self.rtp_rate(self.rtp, time.monotonic()), PACKETS_PER_SECOND * 0.8)
        self.assertNotIn("ended by the far end", self.sdk_log(c))
        self.hang_up(c, far, start)

    # ---- OPTIONS --------------------------------------------------------------------------
    def test_options_through_the_proxy_answered_200(self):
        self.online()
        options = self.sipp("options_uac", remote=(self.kam.host, self.kam.port), service=USER, timeout=15)
        self.assertEqual(0, options.wait(STEP), options.report())
        self.assertTrue(self.kam.log_lines("OPTIONS to=%s -> registered" % USER), self.kam.log_text()[-3000:])

    # ---- wall clock steps -----------------------------------------------------------------
    def clock_step(self, seconds):
        if not CLOCKSHIFT:
            self.skipTest("no clock shift library (tests/support/clockshift.c) in this build")
        shift_file = os.path.join(self.work, "clock-offset")

        def set_offset(ns):
            with open(shift_file, "r+b" if os.path.exists(shift_file) else "wb") as f:
                f.write(struct.pack("=q", ns))
        env = {"LD_PRELOAD": CLOCKSHIFT, "DC_CLOCK_SHIFT_FILE": shift_file}
        # The library moves the clock of a process it is preloaded in.
        set_offset(86400 * 10**9)
        shown = subprocess.run(["date", "+%s"], env=dict(os.environ, **env), capture_output=True,
                               timeout=10).stdout
        self.assertAlmostEqual(time.time() + 86400, int(shown), delta=5)
        set_offset(0)

        far = self.far_party(timeout=60)
        c = self.online(env=env)
        start = self.started_call(far)
        before = self.rtp_rate(self.rtp, time.monotonic())
        set_offset(seconds * 10**9)
        stepped = time.monotonic()
        after = self.rtp_rate(self.rtp, stepped)
        self.assertLessEqual(abs(after - PACKETS_PER_SECOND), 10,
                             "RTP packets in the second after a %+d s clock step: %d (the second "
                             "before it: %d)" % (seconds, after, before))
        self.hang_up(c, far, start)
        # The client's own clock moved (its log's times are its wall clock).
        end_line = c.wait_log("通话结束")
        logged = datetime.datetime.strptime(end_line[:19], "%Y-%m-%d %H:%M:%S").timestamp()
        self.assertAlmostEqual(time.time() + seconds, logged, delta=5)

    def test_wall_clock_steps_back_mid_call(self):
        self.clock_step(-30)

    def test_wall_clock_steps_forward_mid_call(self):
        self.clock_step(30)

    # ---- RTP from another port ------------------------------------------------------------
    def test_far_party_rtp_from_another_port_than_its_sdp(self):
        sink = sp.RtpEventSink(talk_back=True, talk_payload=sp.pcmu_tone(), answer_from_other_port=True)
        self.addCleanup(sink.close)
        rec = os.path.join(self.work, "rec")
        os.makedirs(rec)
        far = self.far_party(rtp=sink, timeout=60)
        c = self.online(record_dir=rec)
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertGreaterEqual(sink.wait_packets(10, STEP), 10, "no RTP from the client")
        wait_until(lambda: sink.sent >= 2 * PACKETS_PER_SECOND or None, STEP, "two seconds of the far party's tone")
        # The client keeps sending, to the port of the SDP or, taking the far party's source
        # as its address, to the other one.
        t = time.monotonic()
        sent = self.rtp_rate(sink, t)
        self.assertGreaterEqual(sent, PACKETS_PER_SECOND * 0.8,
                                "RTP to the SDP's port %d: %d, to the far party's source port %d: %d"
                                % (sink.port, sink.count_between(t, t + 1, sink.port),
                                   sink.other_port, sink.count_between(t, t + 1, sink.other_port)))
        self.hang_up(c, far, start)

        def recording():
            files = [os.path.join(rec, f) for f in os.listdir(rec)]
            return files if files and os.path.getsize(files[0]) > 8000 else None
        files = wait_until(recording, STEP, "the call's recording")
        # This end plays silence: whatever is loud in the recording came from the far party.
        self.assertGreater(wav_peak(files[0]), 2000, "the far party's tone is not in the recording")

    # ---- media liveness -----------------------------------------------------------------
    RTP_TIMEOUT = 1.5

    def test_far_party_gone_silent_ends_the_call(self):
        far = self.far_party(timeout=60)
        c = self.online(rtp_timeout=str(self.RTP_TIMEOUT))
        start = self.started_call(far)
        wait_until(lambda: self.rtp.sent >= PACKETS_PER_SECOND or None, STEP, "a second of the far party's RTP")
        # A second more of talk: nothing ends while RTP comes.
        self.rtp_rate(self.rtp, time.monotonic())
        self.assertFalse(self.ends())
        silent_from = time.time()
        self.rtp.quiet = True
        end = self.sims.dial_wait(cmd="session_end", since=start["index"])
        body = end["json"]
        self.assertEqual(start["json"]["session_id"], body["session_id"])
        self.assertEqual(("out", sp.FAR_NUMBER), (body["type"], body["callee"]))
        self.assertGreaterEqual(end["time"] - silent_from, self.RTP_TIMEOUT - 0.1)
        self.assertIn("call 1 ended: no audio (RTP) from the far party for 1.500 s", self.sdk_log(c))
        # Our BYE, which the far party answers; the line is free for the next call.
        self.assertEqual(0, far.wait(STEP), far.report())
        byes = [t for sent, t in sip_messages(far.messages()) if not sent and t.startswith("BYE ")]
        self.assertEqual(1, len(byes), far.report())
        self.assertEqual(1, len(self.ends()))
        far = self.far_party(timeout=60)
        self.rtp.quiet = False
        before = self.rtp.packets
        self.callout()
        start = self.sims.dial_wait(cmd="session_start", since=end["index"])
        self.assertGreaterEqual(self.rtp.wait_packets(before + 10, STEP), before + 10)
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assertEqual(1, self.sdk_log(c).count("no audio (RTP)"))

    def test_a_silent_hold_longer_than_rtp_timeout_keeps_the_call(self):
        far = self.far_party("far_reinvite", timeout=60, variables={"gap_ms": 3000})
        c = self.online(rtp_timeout=str(self.RTP_TIMEOUT))
        start = self.started_call(far)

        def far_did(sent_wanted, first_line, cseq):
            return any(sent == sent_wanted and t.startswith(first_line)
                       and re.search(r"(?m)^CSeq: %d (ACK|INVITE)" % cseq, t)
                       for sent, t in sip_messages(far.messages())) or None
        # Held (the hold's ACK is out, so the client has taken the hold): silent for the
        # hold's 3 s; talking again as soon as the resume goes out.
        wait_until(lambda: far_did(True, "ACK ", 1), 2 * STEP, "the hold's ACK")
        self.rtp.quiet = True
        wait_until(lambda: far_did(True, "INVITE ", 2), 2 * STEP, "the resume")
        self.rtp.quiet = False
        wait_until(lambda: far_did(True, "ACK ", 3) or far.wait(0) is not None, 2 * STEP, "the refresh's ACK")
        self.assertNotIn("no audio (RTP)", self.sdk_log(c))
        self.hang_up(c, far, start)


if __name__ == "__main__":
    unittest.main()
