"""Soak runs against the dial server connection (native only, each bounded in count and time):
10,000 requests in bursts while calls come and go, 200 connect/drop cycles with the resident
set measured, and a dial server that stops reading until the client's send queue bound
closes the connection."""
import os
import time
import unittest

from harness import ACCOUNT, STEP, E2ECase, native_only, wait_until

CALLEE = "13900000000"


def rss_kib(pid):
    """Resident set of a process in KiB (Linux)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def all_logs(c):
    """The text of every file of the client's log folder (current and rotated)."""
    folder = os.path.dirname(c.log_path)
    text = ""
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            text += f.read().decode("utf-8-sig", "replace")  # each file may start with a BOM
    return text


@native_only()
class SoakServer(E2ECase):
    def test_ten_thousand_requests_in_bursts_are_all_acknowledged_in_order(self):
        c = self.client()
        self.logged_in(c)
        dial = self.sims.dial
        callout = {"cmd": "callout", "caller": ACCOUNT["display"], "callee": CALLEE,
                   "price": "1", "money": "10"}
        calloff = {"cmd": "calloff", "caller": ACCOUNT["display"], "callee": CALLEE}
        filler = [{"cmd": "senddtmf", "session_id": "s", "number": "1"},
                  {"cmd": "noop"},
                  {"cmd": "quit", "id6d": "999999"}]
        sent = []
        total, burst = 10000, 250
        start = time.monotonic()
        for b in range(total // burst):
            for i in range(burst):
                n = b * burst + i
                if i == 0:
                    body, kind = calloff, 1      # ends the call of the burst before
                elif i == 1:
                    body, kind = callout, 1
                elif n % 5 == 0:
                    body, kind = [filler[0], filler[1], filler[2]], 2
                else:
                    body, kind = filler[n % 3], 1
                sent.append(dial.send_command(body, kind=kind))
            # Calls come and go: the burst's call rings and connects before the next burst
            # hangs it up.
            time.sleep(0.4)
        acked = wait_until(
            lambda: (lambda acks: acks if len(acks) >= total else None)(
                [r["packet_id"] for r in dial.records() if r["direction"] == 2]),
            timeout=120, what="%d acknowledgements" % total, interval=0.25)
        elapsed = time.monotonic() - start
        self.assertEqual(sent, acked, "acknowledgements missing or out of order")
        # Calls were placed and ended during the run, and the connection never broke.
        self.assertGreater(sum(1 for r in dial.records() if r["cmd"] == "session_start"), 0)
        self.assertEqual(1, dial.connections)
        self.assertIsNone(dial.wait_for(event="close", timeout=0.1))
        print("soak: %d requests acknowledged in order in %.1fs" % (total, elapsed))

    def test_two_hundred_connect_drop_cycles_keep_memory_flat(self):
        c = self.client()
        first = self.logged_in(c)
        dial = self.sims.dial
        self.assertIs(False, first["json"]["relink"])
        cycles = 200
        rss = []
        for i in range(cycles):
            since = len(dial.records())
            dial.drop(rst=(i % 2 == 1))
            login = self.sims.dial_wait(cmd="login", since=since, timeout=STEP)
            self.assertIs(True, login["json"]["relink"], "cycle %d" % i)
            self.assertEqual(i + 2, login["conn"], "cycle %d" % i)
            # The next drop comes once the client has taken the login answer in.
            c.wait_log("[CNginxCommModule] 收到login响应", count=i + 2)
            if i == 9:
                rss.append(rss_kib(c.proc.pid))  # after warm-up
        # Still working after the last cycle: heartbeats and a command on the new link.
        since = len(dial.records())
        self.sims.dial_wait(cmd="tget", since=since, timeout=STEP)
        rss.append(rss_kib(c.proc.pid))
        print("soak: %d connect/drop cycles, resident set %d KiB after 10, %d KiB after %d"
              % (cycles, rss[0], rss[1], cycles))
        # Flat: the working set may wobble by allocator slack, never grow with the cycles.
        self.assertLess(rss[1] - rss[0], 2048, "resident set grew from %d to %d KiB" % tuple(rss))
        self.assertIsNone(c.proc.poll())

    def test_stalled_reader_is_cut_off_by_the_send_queue_bound(self):
        dial = self.sims.dial
        dial.control("rcvbuf 4096")
        c = self.client()
        self.logged_in(c)
        # A call holds the line, so every callout of the arrays below is answered with a
        # conflict report: the client has far more to send than a stalled peer reads.
        dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"], "callee": CALLEE,
                           "price": "1", "money": "10"})
        self.sims.dial_wait(cmd="session_start")
        dial.no_read = True
        burst = [{"cmd": "callout", "caller": "1", "callee": "2"}] * 5000
        for _ in range(8):  # 40,000 conflict reports of ~250 bytes: past the 4 MiB bound
            try:
                dial.send_command(burst, kind=2)
            except Exception:  # the client closed the link: nothing more to send it
                break
        # The log rotates under this much traffic: look through every file of it.
        wait_until(lambda: ("对端未接收, 关闭连接" in all_logs(c)) or None, 60,
                   "the send queue bound to close the connection", interval=0.5)
        dial.no_read = False
        # The client reconnects and works again.
        again = self.sims.dial_wait(cmd="login", n=2, timeout=STEP * 2)
        self.assertIs(True, again["json"]["relink"])
        self.assertIsNone(c.proc.poll())


if __name__ == "__main__":
    unittest.main()
