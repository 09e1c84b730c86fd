"""Short SIP scenarios, run under the sanitizers too: a callout hung up by the dial
server's calloff with DTMF as SIP INFO, a busy far party, an incoming call the caller
gives up before it is answered, a logout during a call, a refused registration that
keeps being retried, and one RTP port serving calls both ways.
Linux builds with the SIP engine only."""
import math
import os
import struct
import time
import unittest
import wave

from harness import ACCOUNT, STEP, native_only, wait_until
from sip_case import USER, SipCase, sp

DISPLAY = ACCOUNT["display"]


@native_only("the SIP engine exists in Linux builds only")
class SipCalls(SipCase):
    def test_callout_with_info_dtmf_hung_up_by_calloff(self):
        # The far end hears a WAV file of our own, and the call is recorded.
        tone = os.path.join(self.work, "tone.wav")
        with wave.open(tone, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 8000)))
                                   for i in range(8000)))
        rec = os.path.join(self.work, "rec")
        os.makedirs(rec)
        far = self.far_party(timeout=60)
        c = self.online(dtmf="info", play_file=tone, record_dir=rec)
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")["json"]
        # Media leave from the configured address only.
        self.assertTrue(self.rtp.wait_packets(10, STEP))
        self.assertEqual({"127.0.0.1"}, {src[0] for src in self.rtp.sources()})
        self.assertTrue(any(len(set(p)) > 4 for p in self.rtp.payloads(0)), "the far end hears only silence")
        self.sims.dial.send_command({"cmd": "senddtmf", "session_id": start["session_id"], "number": "5#"})
        wait_until(lambda: far.messages().count("INFO sip:") >= 2 or None, STEP, "two SIP INFO at the far party")
        self.assertRegex(far.messages(), r"Signal=5")
        self.assertEqual("", self.rtp.digits(), "DTMF went out as RTP events too")
        self.sims.dial.send_command({"cmd": "calloff", "caller": DISPLAY, "callee": sp.FAR_NUMBER})
        end = self.sims.dial_wait(cmd="session_end")["json"]
        self.assertEqual(start["session_id"], end["session_id"])
        self.assertEqual(0, far.wait(STEP), far.report())
        def recording():
            files = [os.path.join(rec, f) for f in os.listdir(rec)]
            return files if files and os.path.getsize(files[0]) > 1000 else None
        files = wait_until(recording, STEP, "the call's recording")
        self.assertRegex(os.path.basename(files[0]), r"^call-\d{8}-\d{6}-1\.wav$")
        sdk = self.sdk_log(c)
        self.assertIn("call 1 hung up here", sdk)
        self.assertNotIn("call 1 ended by the far end", sdk)
        self.assertEqual(1, sum(1 for r in self.sims.dial.records() if r["cmd"] == "session_end"))

    def test_one_rtp_port_serves_calls_both_ways(self):
        # With rtp_ports of one port, the media made ready for the next call hold that
        # port: each call, incoming or outgoing, must get it from them. An odd port: the
        # audio must use it, not the even one below it.
        import socket
        port = 0
        while port % 2 == 0:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        c = self.online(rtp_ports="%d-%d" % (port, port))
        for n, way in enumerate(("in", "out", "in"), 1):
            if way == "out":
                peer = self.far_party(timeout=30)
                self.callout()
                self.sims.dial_wait(cmd="session_start", n=n)
                self.calloff()
            else:
                peer = self.sipp("caller_uac", remote=(self.kam.host, self.kam.port), service=USER,
                                 keys={"caller": "13700000000"}, variables={"talk_ms": 500}, timeout=30)
                self.sims.dial_wait(cmd="callin", n=(n + 1) // 2)
                self.sims.dial.send_command({"cmd": "callon", "caller": "13700000000", "callee": DISPLAY,
                                             "price": "1", "money": "5"})
            self.sims.dial_wait(cmd="session_end", n=n)
            self.assertEqual(0, peer.wait(STEP), peer.report())
            self.assertRegex(peer.messages(), r"(?m)^m=audio %d RTP/AVP" % port)
            # The line is freed just after the end is reported.
            wait_until(lambda: ("call %d hung up here" % n in self.sdk_log(c)
                                or "call %d ended by the far end" % n in self.sdk_log(c)) or None,
                       STEP, "the call's end")
            time.sleep(0.5)
        self.assertNotIn("no media for the call", self.sdk_log(c))

    def test_busy_far_party_frees_the_line(self):
        self.far_party("far_busy", timeout=30)
        c = self.online()
        self.callout()
        wait_until(lambda: "call 1 ended by the far end" in self.sdk_log(c) or None, STEP, "the busy call ended")
        self.assertFalse(any(r["cmd"] == "session_start" for r in self.sims.dial.records()))
        # The line is free again: the next callout is placed.
        far = self.far_party(timeout=30)
        self.callout()
        self.sims.dial_wait(cmd="session_start")
        self.sims.dial.send_command({"cmd": "calloff", "caller": DISPLAY, "callee": sp.FAR_NUMBER})
        self.sims.dial_wait(cmd="session_end")
        self.assertEqual(0, far.wait(STEP), far.report())

    def test_incoming_call_given_up_before_the_answer(self):
        c = self.online()
        caller = self.sipp("caller_cancel", remote=(self.kam.host, self.kam.port), service=USER,
                           variables={"ring_ms": 1000}, timeout=30)
        callin = self.sims.dial_wait(cmd="callin")["json"]
        self.assertEqual(DISPLAY, callin["callee"])
        self.assertEqual(0, caller.wait(STEP), caller.report())
        wait_until(lambda: "ended by the far end" in self.sdk_log(c) or None, STEP, "the cancelled call ended")
        self.assertFalse(any(r["cmd"] == "session_start" for r in self.sims.dial.records()))

    def test_logout_during_a_call_reports_its_end(self):
        # The engine reports 1 -> 4, 4 -> 0 on the registrar's answer, then ends the call
        # (BYE): the voice module reports the call's end on the 4 -> 0, before it wakes the
        # dial module's wait; the termed notice that follows no longer matches.
        far = self.far_party(timeout=60)
        c = self.online()
        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertEqual(1, c.logout())
        end = self.sims.dial_wait(cmd="session_end", since=start["index"])["json"]
        self.assertEqual(start["json"]["session_id"], end["session_id"])
        self.assertEqual(("out", DISPLAY, sp.FAR_NUMBER), (end["type"], end["caller"], end["callee"]))
        self.sims.dial_wait(cmd="quit", since=start["index"])
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assert_log_order(c, "iOldStatus = 1, iNewStatus = 4", "iOldStatus = 4, iNewStatus = 0",
                              "外呼%s通话结束" % sp.FAR_NUMBER, "NginxComm等到CAAS正常退出")
        self.assertEqual(1, sum(1 for r in self.sims.dial.records() if r["cmd"] == "session_end"))

    def test_refused_registration_is_retried(self):
        self.sims.login.add_account("agent9", "secret9", company_id="c100", id6d="600009",
                                    ims="+8613800000001", pwd="notThePassword", display="02100000009")
        c = self.client(voice_conf=self.voice_conf())
        self.assertEqual(1, c.login("agent9", "secret9"))
        c.wait_log("iNewStatus = 0, iReason = 1")
        # The voice module's login timer tries again, and each try is refused again.
        wait_until(lambda: c.log_count("iNewStatus = 0, iReason = 1") >= 2 or None, 3 * STEP,
                   "a second refusal")
        self.assertGreaterEqual(len(self.kam.log_lines("REGISTER refused")), 2)
        self.assertFalse(self.kam.registered().get(USER))
        self.assertNotIn("notThePassword", c.log())
        self.assertNotIn("notThePassword", self.sdk_log(c))


if __name__ == "__main__":
    unittest.main()
