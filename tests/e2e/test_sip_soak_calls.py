"""100 quick SIP calls in a row: each callout is answered by the far party and ended,
in turn, by the dial server's calloff (the client's BYE) or by the far party's BYE. The
client's open descriptors and resident memory after the 10th call and after the 100th
are printed as figures: the descriptors must be the same (a call leaves no socket or file
behind), and memory may grow by allocator slack only.

A soak run: left out of the sanitizer runs (./dev test runs them with -E soak), whose
own bookkeeping would make the memory figure meaningless. Native builds with the SIP
engine only."""
import os
import time
import unittest

from harness import STEP, native_only, wait_until
from sip_case import SipCase, figure, proc_sample

CALLS = 100
WARM_UP = 10
FAR_HANGUP_MS = 500      # the far party's BYE comes this long after the answer
RSS_GROWTH_KIB = 1024


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


@native_only("counts the client's descriptors in /proc")
class SipSoakCalls(SipCase):
    def settled_fds(self, pid):
        """The client's descriptor count once it has held still for half a second (a
        call's sockets may close a moment after its end is reported)."""
        seen = []

        def still():
            seen.append(open_fds(pid))
            return len(seen) >= 3 and seen[-1] == seen[-2] == seen[-3]
        wait_until(still, STEP, "the client's descriptor count to settle", interval=0.25)
        return seen[-1]

    def call(self, n, hang_up_here):
        """Callout number n, answered, ended; a callout that meets the line still taken by
        the call before (callconflict) is sent again."""
        dial = self.sims.dial
        for _ in range(20):
            since = len(dial.records())
            self.callout()
            rec = wait_until(lambda: next((r for r in dial.records()[since:]
                                           if r["cmd"] in ("session_start", "callconflict")), None),
                             STEP, "the start of call %d" % n)
            if rec["cmd"] == "session_start":
                break
            time.sleep(0.05)
        else:
            self.fail("call %d: the line stayed taken" % n)
        if hang_up_here:
            self.calloff()
        end = self.sims.dial_wait(cmd="session_end", since=rec["index"])["json"]
        self.assertEqual(rec["json"]["session_id"], end["session_id"], "call %d" % n)

    def test_hundred_calls_leave_no_descriptor_and_little_memory_behind(self):
        far = self.far_party(timeout=600, variables={"answer_ms": 100, "hangup_ms": FAR_HANGUP_MS},
                             extra_args=["-m", str(CALLS), "-l", "10"])
        c = self.online()
        pid = c.proc.pid
        started = time.monotonic()
        for n in range(1, CALLS + 1):
            self.call(n, hang_up_here=(n % 2 == 1))
            if n == WARM_UP:
                fds0 = self.settled_fds(pid)
                rss0 = proc_sample(pid)[0]
        fds1 = self.settled_fds(pid)
        rss1 = proc_sample(pid)[0]
        figure("sip calls: open descriptors after %d calls" % WARM_UP, fds0, "fds")
        figure("sip calls: open descriptors after %d calls" % CALLS, fds1, "fds")
        figure("sip calls: resident memory after %d calls" % WARM_UP, rss0 / 1024.0, "MiB")
        figure("sip calls: resident memory after %d calls" % CALLS, rss1 / 1024.0, "MiB")
        figure("sip calls: time per call", (time.monotonic() - started) * 1000.0 / CALLS, "ms")
        self.assertEqual(0, far.wait(STEP), far.report())
        self.assertEqual(fds0, fds1, "open descriptors after call %d: %d, after call %d: %d; now: %s"
                         % (WARM_UP, fds0, CALLS, fds1, sorted(os.listdir("/proc/%d/fd" % pid))))
        self.assertLess(rss1 - rss0, RSS_GROWTH_KIB, "resident memory grew from %d KiB to %d KiB"
                        % (rss0, rss1))
        records = self.sims.dial.records()
        self.assertEqual(CALLS, sum(1 for r in records if r["cmd"] == "session_start"))
        self.assertEqual(CALLS, sum(1 for r in records if r["cmd"] == "session_end"))
        self.assertIsNone(c.proc.poll())


if __name__ == "__main__":
    unittest.main()
