"""Fault runs at the edges (native only, bounded): a login service that answers only after the
client's HTTP time-out, a voice switch that drops its link in the middle of a call, and an
exit command while a logout waits for the voice account to go offline."""
import time
import unittest

from harness import ACCOUNT, STEP, E2ECase, native_only, wait_until

CALLEE = "13900000000"


@native_only()
class SoakFaults(E2ECase):
    def test_login_answer_after_the_time_out_is_given_up_and_retried(self):
        # The client gives an exchange 10 s in all; this answer would come after 12 s.
        self.sims.login.control("mode slow 12 times=1")
        c = self.client()
        start = time.monotonic()
        self.assertEqual(1, c.login())
        c.wait_log("的Post返回值-5", timeout=20)
        waited = time.monotonic() - start
        self.assertLess(waited, 12, "the attempt was not cut at the time-out")
        # The next attempt gets a prompt answer and the day goes on.
        self.sims.dial_wait(cmd="login", timeout=STEP)
        self.assertGreaterEqual(len(self.sims.login.records()), 2)
        print("fault: slow login answer given up after %.1fs" % waited)

    def _call_then_drop_the_voice_link(self, c):
        self.logged_in(c)
        self.sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"],
                                     "callee": CALLEE, "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start")
        self.sims.voice_cmd("drop")
        return start

    def test_voice_switch_drop_mid_call_recovers(self):
        c = self.client()
        self._call_then_drop_the_voice_link(c)
        dial = self.sims.dial
        # The engine registers again and the next call is placed.
        wait_until(lambda: sum(1 for e in self.sims.voice_events() if e.startswith("REGISTER "))
                   >= 2 or None, STEP, "a second registration")
        since = len(dial.records())

        def placed():
            dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"], "callee": CALLEE,
                               "price": "1", "money": "10"})
            return dial.wait_for(cmd="session_start", since=since, timeout=2)
        wait_until(placed, STEP * 2, "a call after the switch came back", interval=0.5)
        self.assertIsNone(c.proc.poll())

    def test_voice_switch_drop_mid_call_reports_the_end_of_the_call(self):
        # A conversation that dies with the voice link is reported as ended, so the dial
        # server does not keep that session open for ever.
        c = self.client()
        start = self._call_then_drop_the_voice_link(c)
        end = self.sims.dial_wait(cmd="session_end", since=start["index"], timeout=5)
        self.assertEqual(start["json"]["session_id"], end["json"]["session_id"])

    def test_exit_while_a_logout_waits_for_the_voice_account(self):
        c = self.client()
        self.logged_in(c)
        # The switch stops answering: the voice logout cannot complete quickly, so the dial
        # module sits in its wait for the voice account when the exit command comes.
        self.sims.voice_cmd("silent on")
        self.assertEqual(1, c.logout())
        start = time.monotonic()
        rc, _ = c.ctl("exit")
        self.assertEqual(0, rc)
        self.assertEqual(0, c.wait_exit(timeout=15))
        took = time.monotonic() - start
        self.assertIn("程序正常退出", c.log())
        # Bounded by the 3 s logout wait (plus the voice layer's own bounded stop).
        self.assertLess(took, 10)
        print("fault: exit during the logout wait took %.2fs" % took)


if __name__ == "__main__":
    unittest.main()
