"""The voice line at its edges (native only, bounded): a logout or a server quit during a
call reports the call's end before the quit request; a voice link lost and its
re-registration refused once comes back by itself and takes calls; an exit during the
longest digit string allowed ends the process without sending the rest of it."""
import unittest

from harness import ACCOUNT, STEP, E2ECase, native_only, wait_until

DISPLAY = ACCOUNT["display"]
CALLEE = "13900000000"
CALLER_IN = "13700000000"


@native_only()
class VoiceLine(E2ECase):
    def _outgoing_call(self):
        self.sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                                     "price": "1", "money": "10"})
        return self.sims.dial_wait(cmd="session_start")

    def _incoming_call(self):
        _, callin = self.sims.offer_call(CALLER_IN)
        self.sims.dial.send_command({"cmd": "callon", "caller": CALLER_IN, "callee": DISPLAY,
                                     "price": "1", "money": "5"})
        return self.sims.dial_wait(cmd="session_start", since=callin["index"])

    def _assert_end_reported_before_the_wake(self, c, start, expected, voice_line):
        """The call's session end reaches the dial server, and the voice module reported it
        (its line for the call's end) before the dial module's wait for the voice logout
        ended."""
        self.sims.dial_wait(cmd="quit", since=start["index"])
        end = self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertEqual(start["json"]["session_id"], end["json"]["session_id"])
        self.assertEqual(expected, (end["json"]["type"], end["json"]["caller"], end["json"]["callee"]))
        c.wait_log("[CNginxCommModule] 收到quit主动退出响应")
        self.assert_log_order(c, voice_line, "[CNginxCommModule] NginxComm等到CAAS正常退出")
        self.assertEqual(1, sum(1 for r in self.sims.dial.records() if r["cmd"] == "session_end"))
        return end

    def test_logout_during_an_outgoing_call_reports_its_end(self):
        c = self.client()
        self.logged_in(c)
        start = self._outgoing_call()
        self.assertEqual(1, c.logout())
        self._assert_end_reported_before_the_wake(c, start, ("out", DISPLAY, CALLEE),
                                                  "外呼%s通话结束" % CALLEE)

    def test_server_quit_during_an_incoming_call_reports_its_end(self):
        c = self.client()
        self.logged_in(c)
        start = self._incoming_call()
        self.sims.dial.send_command({"cmd": "quit", "id6d": ACCOUNT["id6d"]})
        self._assert_end_reported_before_the_wake(c, start, ("in", CALLER_IN, DISPLAY),
                                                  "%s 呼入%s通话结束" % (CALLER_IN, DISPLAY))

    # The session end is queued on the dial thread before the wake; the dial module starts
    # its quit timer behind it, so the end reaches the server before the quit request.
    def test_logout_during_a_call_sends_the_end_before_the_quit_request(self):
        c = self.client()
        self.logged_in(c)
        start = self._outgoing_call()
        self.assertEqual(1, c.logout())
        quit_req = self.sims.dial_wait(cmd="quit", since=start["index"])
        end = self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertLess(end["index"], quit_req["index"], "session_end after the quit request")

    def test_refused_re_registration_is_retried_and_calls_go_on(self):
        c = self.client()
        self.logged_in(c)
        c.wait_log("iNewStatus = 1, iReason = 0")
        # The switch drops the link and turns the engine's re-registration down once.
        self.sims.voice_cmd("drop refuse=1")
        self.sims.voice_wait("REFUSE +" + ACCOUNT["ims"])
        c.wait_log("iNewStatus = 0, iReason = 1")
        # The voice module logs in again by itself.
        c.wait_log("iNewStatus = 1, iReason = 0", count=2, timeout=STEP * 2)
        wait_until(lambda: sum(1 for e in self.sims.voice_events() if e.startswith("REGISTER "))
                   >= 2 or None, STEP, "a second registration")
        since = len(self.sims.dial.records())
        self.sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                                     "price": "1", "money": "10"})
        self.sims.dial_wait(cmd="session_start", since=since)
        conflicts = [r["json"] for r in self.sims.dial.records(since) if r["cmd"] == "callconflict"]
        self.assertEqual([], conflicts)
        self.assertIsNone(c.proc.poll())

    def test_exit_during_the_longest_digit_string_drops_the_rest(self):
        c = self.client()
        self.logged_in(c)
        start = self._outgoing_call()
        ref = self.sims.voice_wait("CONNECTED o").split()[1]
        digits = ("0123456789*#" * 6)[:64]
        self.sims.dial.send_command({"cmd": "senddtmf", "session_id": start["json"]["session_id"],
                                     "number": digits})
        self.sims.voice_wait("DTMF " + ref)
        self.assertEqual(0, c.exit())
        self.assertIn("程序正常退出", c.log())
        # The process is gone with the string unfinished: what the switch got is a prefix
        # of it, and nothing came after the link closed.
        got = self.sims.voice_digits(ref)
        self.assertLess(len(got), len(digits))
        self.assertEqual(digits[:len(got)], got)
        # The switch notes the closed link on its own thread, maybe just after the exit.
        events = wait_until(lambda: (lambda ev: ev if any(e.startswith("DISCONNECT") for e in ev) else None)(
            self.sims.voice_events()), STEP, "the voice switch to see the link close")
        gone = max(i for i, e in enumerate(events) if e.startswith("DISCONNECT"))
        self.assertFalse([e for e in events[gone:] if e.startswith("DTMF ")])


if __name__ == "__main__":
    unittest.main()
