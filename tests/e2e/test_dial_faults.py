"""Dial servers that misbehave: one that answers "no" to everything (tloss stays at one per
heartbeat interval), one that is gone or does not answer the login while a call ends (the
session reports are held and sent after the next login answer, with their own times), and
one that never answers the login request (the client gives the connection up after three
resends and connects again, beginning with the next configured domain, so a healthy
second server takes the agent). Native only (they wait for several timer periods)."""
import collections
import time
import unittest

from harness import ACCOUNT, STEP, E2ECase, native_only, wait_until
from dial_server import DialServer  # noqa: E402 (harness puts sim/ on the path)

DISPLAY = ACCOUNT["display"]
CALLEE = "13900000000"
CALLER_IN = "13700000000"
INTERVAL = 1    # NCHeartbeatInterval and NCTcpConnectInterval of the harness's configuration

TLOSS_HELD_BACK = "[CNginxCommModule] 收到状态为no的包, 本心跳周期内已发送tloss, 不再发送, PacketID = "
HOLD_START = "[CNginxCommModule] 与服务器的连接未就绪, 暂存会话开始请求, sessionid = "
HOLD_END = "[CNginxCommModule] 与服务器的连接未就绪, 暂存会话结束请求, sessionid = "
DROP_ALERTING = "[CNginxCommModule] 与服务器的连接未就绪, 丢弃振铃请求, caller = "
HOLD_CALLIN = "[CNginxCommModule] 与服务器的连接未就绪, 暂存来电请求, caller = "
LOGIN_ANSWER = "[CNginxCommModule] 收到login响应"
SEND_START = "[CNginxCommModule] 发送会话开始请求, "
SEND_END = "[CNginxCommModule] 发送会话结束请求, "
LOGIN_GIVEN_UP = "[CNginxCommModule] login请求重发3次仍未收到响应, 关闭连接并重新连接"
RECONNECT = "启动重连流程"


@native_only()
class ServerThatSaysNo(E2ECase):
    """Every request is answered with status "no", the answers to tget and tloss included."""

    def say_no(self, burst):
        """Logs in, then answers everything with "no" for four heartbeats; with burst, the
        server also sends that many "no" requests after each heartbeat. Returns (client,
        the records of that time, its length in seconds, the burst PacketIDs)."""
        dial = self.sims.dial
        c = self.client()
        self.logged_in(c)
        since = len(dial.records())
        begin = time.monotonic()
        dial.ack_status = "no"
        burst_ids = []
        for n in range(1, 5):
            self.wait_briefly(since, cmd="tget", n=n)
            if burst:
                burst_ids += dial.send_burst({"cmd": "noop"}, burst, status="no")
        if burst_ids:
            # Every one of them is acknowledged: the client went on reading and answering.
            self.wait_briefly(since, direction=2, packet_id=burst_ids[-1])
        records = dial.records(since)
        seconds = time.monotonic() - begin
        return c, records, seconds, burst_ids

    def wait_briefly(self, since, **filters):
        """dial_wait, failing with a count of what came instead of every record (a tloss
        storm is thousands of them)."""
        if self.sims.dial.wait_for(timeout=STEP, since=since, **filters) is None:
            seen = collections.Counter(r["cmd"] or r["direction"]
                                       for r in self.sims.dial.records(since))
            self.fail("no packet matching %s within %.0fs; the server saw %s"
                      % (filters, STEP, dict(seen)))

    def assert_session_goes_on(self, c, records):
        """No reconnect; heartbeats on the first connection go on once "ok" is back."""
        dial = self.sims.dial
        self.assertEqual(1, dial.connections)
        self.assertEqual(0, dial.count(event="close"))
        self.assertEqual(0, c.log_count(RECONNECT))
        self.assertEqual(1, dial.count(cmd="login"))
        self.assertGreaterEqual(sum(1 for r in records if r["cmd"] == "tget"), 4)
        dial.ack_status = "ok"
        self.sims.dial_wait(cmd="tget", since=len(dial.records()), conn=1)

    def tloss_of(self, records):
        tloss = [r for r in records if r["cmd"] == "tloss"]
        for r in tloss:
            self.assertEqual((1, '{"cmd":"tloss"}', 1), (r["direction"], r["body"], r["conn"]))
        return tloss

    def assert_own_tloss_answers_ignored(self, c, tloss):
        # The answer to a tloss of its own is neither answered nor counted against the
        # interval: no held-back line names one.
        held_back = [line for line in c.log_lines() if TLOSS_HELD_BACK in line]
        for r in tloss:
            self.assertFalse([line for line in held_back if r["packet_id"] in line],
                             "the answer to its own tloss %s was taken for a new \"no\""
                             % r["packet_id"])
        return held_back

    def test_no_to_everything_gets_one_tloss_per_heartbeat_interval(self):
        c, records, seconds, _ = self.say_no(burst=0)
        tloss = self.tloss_of(records)
        # One tloss for each heartbeat's "no" answer, none for the answers to the tloss
        # packets: unchecked, that ping-pong runs to thousands of packets a second.
        self.assertGreaterEqual(len(tloss), 3)
        self.assertLessEqual(len(tloss), seconds / INTERVAL + 1,
                             "%d tloss packets in %.1fs" % (len(tloss), seconds))
        # Each tloss follows a heartbeat answered "no": never two without a tget between.
        cmds = [r["cmd"] for r in records if r["cmd"] in ("tget", "tloss")]
        for a, b in zip(cmds, cmds[1:]):
            self.assertNotEqual(("tloss", "tloss"), (a, b), cmds)
        # Nothing but heartbeat answers can be held back here (one that came a little
        # under an interval after the last tloss).
        beats = {r["packet_id"] for r in records if r["cmd"] == "tget"}
        for line in self.assert_own_tloss_answers_ignored(c, tloss):
            self.assertIn(line.split(TLOSS_HELD_BACK, 1)[1], beats, line)
        self.assert_session_goes_on(c, records)

    def test_no_requests_beyond_one_per_interval_are_only_logged(self):
        burst = 20
        c, records, seconds, burst_ids = self.say_no(burst=burst)
        tloss = self.tloss_of(records)
        self.assertLessEqual(len(tloss), seconds / INTERVAL + 1,
                             "%d tloss packets in %.1fs for %d \"no\" requests"
                             % (len(tloss), seconds, len(burst_ids)))
        held_back = self.assert_own_tloss_answers_ignored(c, tloss)
        # Every "no" request that got no tloss is logged with its PacketID, as a warning;
        # at most one of each burst (sent within a few milliseconds) got one.
        warned = set()
        for line in held_back:
            self.assertIn("[warning]", line)
            pid = line.split(TLOSS_HELD_BACK, 1)[1]
            self.assertIn(pid, burst_ids, line)
            warned.add(pid)
        self.assertLessEqual(len(burst_ids) - len(warned), len(tloss))
        self.assertGreaterEqual(len(warned), len(burst_ids) - 4)
        acked = {r["packet_id"] for r in records if r["direction"] == 2}
        self.assertEqual(set(burst_ids), acked & set(burst_ids))
        self.assert_session_goes_on(c, records)


@native_only()
class ReportsWhileDisconnected(E2ECase):
    """session_start and session_end made without a usable connection are held and sent,
    in order and with their own times, right after the next login answer; session_alerting
    made then is dropped, callin is held while its call rings."""

    def call_up(self, c):
        """An answered outgoing call whose session_start the server has acknowledged (a
        report left unanswered when its connection goes would be sent again); returns (its
        session_start body, the switch's ref)."""
        self.logged_in(c)
        self.sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                                     "price": "1", "money": "10"})
        record = self.sims.dial_wait(cmd="session_start")
        pid = record["packet_id"].encode("latin-1").hex()
        wait_until(lambda: any(s["what"] == "response" and pid in s["raw"] for s in self.sims.dial.sent())
                   or None, STEP, "the server's answer to the session_start")
        ref = self.sims.voice_wait("CONNECTED o").split()[1]
        return record["json"], ref

    def end_call(self, c, ref, session_id):
        """The far party hangs up; returns the window (seconds since the epoch) in which
        the call ended: from before the hang-up to the client holding the report."""
        before = time.time()
        self.sims.voice_cmd("hangup " + ref)
        c.wait_log(HOLD_END + session_id)
        return int(before), int(time.time())

    def let_time_pass(self, c):
        """Three more connect intervals (each a failed connect; a repeated failure is logged
        only once, so the log cannot count them): the report goes out two seconds or more
        after the call ended."""
        time.sleep(3 * INTERVAL + 0.5)

    def let_time_pass_connected(self, c, login):
        """Three resends of the unanswered login (the same seconds as above)."""
        self.sims.dial_wait(cmd="login", since=login["index"] + 1, n=3)

    def assert_sent_once_after_login_answer(self, c, session_id, ended):
        dial = self.sims.dial
        end = self.sims.dial_wait(cmd="session_end")
        body = end["json"]
        self.assertEqual((session_id, "out", DISPLAY, CALLEE, ACCOUNT["id6d"]),
                         (body["session_id"], body["type"], body["caller"], body["callee"],
                          body["id6d"]))
        # The time the call ended, not the time the report went out.
        self.assertTrue(ended[0] <= int(body["end_time"]) <= ended[1],
                        "end_time %s outside %s" % (body["end_time"], ended))
        self.assertLess(int(body["end_time"]), int(end["time"]))
        self.assert_log_order(c, HOLD_END + session_id, LOGIN_ANSWER, SEND_END)
        # No duplicate, on this connection or a later one, while heartbeats go on.
        self.sims.dial_wait(cmd="tget", since=end["index"], n=2)
        self.assertEqual(1, dial.count(cmd="session_end"))
        self.assertEqual(1, dial.count(cmd="session_start"))
        return end

    def test_call_ended_while_server_down_is_reported_after_relogin(self):
        dial = self.sims.dial
        c = self.client()
        start, ref = self.call_up(c)
        dial.down()
        self.sims.dial_wait(event="close")
        ended = self.end_call(c, ref, start["session_id"])
        self.let_time_pass(c)
        self.assertEqual(0, dial.count(cmd="session_end"))
        dial.up()
        end = self.assert_sent_once_after_login_answer(c, start["session_id"], ended)
        # Right after the login answer: the first packet after the login on the new connection.
        cmds = [r["cmd"] for r in dial.records() if r["conn"] == end["conn"]]
        self.assertEqual(["login", "session_end"], cmds[:2])
        self.assertEqual(2, end["conn"])

    def test_call_ended_while_login_unanswered_is_reported_after_the_answer(self):
        dial = self.sims.dial
        c = self.client()
        start, ref = self.call_up(c)
        dial.refuse_logins = True
        dial.drop()
        login = self.sims.dial_wait(cmd="login", conn=2)
        self.assertEqual("1", login["json"]["state"])   # the call is still up
        ended = self.end_call(c, ref, start["session_id"])
        # Connected, but the login is not answered: the report still waits.
        self.let_time_pass_connected(c, login)
        self.assertEqual(0, dial.count(cmd="session_end"))
        dial.refuse_logins = False
        end = self.assert_sent_once_after_login_answer(c, start["session_id"], ended)
        # On its connection only logins (resends of one request) came before it.
        before = [r for r in dial.records()[:end["index"]] if r["conn"] == end["conn"]]
        self.assertTrue(before)
        self.assertEqual({"login"}, {r["cmd"] for r in before})
        self.assertEqual(1, len({r["packet_id"] for r in before}))

    def test_start_and_end_held_in_order_alerting_dropped_callin_held_while_it_rings(self):
        dial = self.sims.dial
        c = self.client()
        self.logged_in(c)
        # Slow ringing and answer: the connection is gone before either.
        self.sims.voice_cmd("delays ring=1 answer=1")
        called = int(time.time())
        pid = dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                                 "price": "1", "money": "10"})
        self.sims.dial_wait(direction=2, packet_id=pid)
        dial.down()
        ref = self.sims.voice_wait("CONNECTED o").split()[1]
        start_line = c.wait_log(HOLD_START)
        answered = int(time.time())
        session_id = start_line.split(HOLD_START, 1)[1]
        c.wait_log(DROP_ALERTING + DISPLAY)
        ended = self.end_call(c, ref, session_id)
        # An incoming call now: its callin is held while the call rings; the call ends
        # before the server is back, so it is never sent.
        self.sims.voice_cmd("delays ring=0.1 answer=0.2")
        in_ref = self.offer_while_down(c)
        self.sims.voice_cmd("hangup " + in_ref)
        self.let_time_pass(c)
        dial.up()
        end = self.sims.dial_wait(cmd="session_end", conn=2)
        reports = [r for r in dial.records()
                   if r["conn"] == 2 and r["cmd"] not in ("login", "tget")]
        self.assertEqual(["session_start", "session_end"], [r["cmd"] for r in reports[:2]])
        start, end = reports[0]["json"], reports[1]["json"]
        self.assertEqual([session_id] * 2, [start["session_id"], end["session_id"]])
        self.assertTrue(called <= int(start["begin_time"]) <= answered, (start, called, answered))
        self.assertTrue(ended[0] <= int(end["end_time"]) <= ended[1], (end, ended))
        self.assertLess(int(end["end_time"]), int(reports[1]["time"]))
        self.assert_log_order(c, HOLD_START + session_id, HOLD_END + session_id, LOGIN_ANSWER,
                              SEND_START, SEND_END)
        self.sims.dial_wait(cmd="tget", conn=2, n=2)
        cmds = [r["cmd"] for r in dial.records()]
        self.assertNotIn("session_alerting", cmds)
        self.assertNotIn("callin", cmds)
        for cmd in ("session_start", "session_end"):
            self.assertEqual(1, sum(1 for r in dial.records()
                                    if r["cmd"] == cmd and r["json"]["session_id"] == session_id), cmd)

    def offer_while_down(self, c, attempts=5):
        """An incoming call that the client takes (and would report with callin); returns
        the switch's ref. Right after a call ends the line may still be taken for a moment
        and an invitation seen then is refused: the caller then tries again."""
        for _ in range(attempts):
            held = c.log_count(HOLD_CALLIN)
            ref = self.sims.voice_cmd("offer " + CALLER_IN)["ref"]
            try:
                c.wait_log(HOLD_CALLIN + CALLER_IN, timeout=2, count=held + 1)
                return ref
            except AssertionError:
                self.sims.voice_cmd("hangup " + ref)
        raise AssertionError("no incoming call taken after %d attempts" % attempts)


@native_only()
class LoginNeverAnswered(E2ECase):
    def test_connection_given_up_after_three_resends_then_logs_in_when_answered(self):
        dial = self.sims.dial
        dial.refuse_logins = True
        c = self.client()
        self.assertEqual(1, c.login())
        second = self.sims.dial_wait(cmd="login", conn=2, timeout=3 * STEP)
        first = [r for r in dial.records()[:second["index"]] if r["conn"] == 1]
        # Four times the same request (the first and three resends), nothing else.
        self.assertEqual(["login"] * 4, [r["cmd"] for r in first])
        self.assertEqual(1, len({(r["packet_id"], r["raw"]) for r in first}))
        self.assertNotEqual(first[0]["packet_id"], second["packet_id"])
        self.assertEqual(first[0]["login_uuid"], second["login_uuid"])
        self.assertEqual(first[0]["json"], second["json"])
        self.assertIs(False, second["json"]["relink"])      # never logged in yet
        line = c.wait_log(LOGIN_GIVEN_UP)
        self.assertIn("[error]", line)
        self.assertEqual(1, c.log_count(LOGIN_GIVEN_UP))
        self.assertTrue(dial.wait_for(event="close", conn=1, timeout=STEP))
        self.assertEqual(0, dial.count(cmd="tget"))
        # The server answers again: a resend of the current request is answered, the
        # client logs in on that connection and works.
        dial.refuse_logins = False
        beat = self.sims.dial_wait(cmd="tget")
        conn = beat["conn"]
        logins = [r for r in dial.records() if r["conn"] == conn and r["cmd"] == "login"]
        self.assertEqual(1, len({r["packet_id"] for r in logins}))
        self.assertLessEqual(len(logins), 4)
        c.wait_log(LOGIN_ANSWER)
        dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                           "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start")
        self.assertEqual(conn, start["conn"])
        self.assertEqual(conn, dial.connections)
        self.assertEqual(conn - 1, c.log_count(LOGIN_GIVEN_UP))


@native_only()
class HalfDeadFirstDomain(E2ECase):
    """The first configured domain takes connections and never answers the login; the
    second, on another loopback address and the same port, is healthy."""

    def test_the_second_domain_takes_the_agent_and_keeps_it(self):
        first = self.sims.dial
        first.refuse_logins = True
        second = DialServer(host="127.0.0.2", port=first.port, control_port=None).start()
        self.addCleanup(second.stop)
        c = self.client(domains=("127.0.0.1", "127.0.0.2"))
        self.assertEqual(1, c.login())
        beat = second.wait_for(cmd="tget", timeout=3 * STEP)
        self.assertIsNotNone(beat, "no heartbeat at the second domain; the first saw %s"
                             % [r["cmd"] for r in first.records()])
        # The first domain had the request and its three resends, then was given up.
        self.assertEqual(["login"] * 4, [r["cmd"] for r in first.records()])
        self.assertEqual(1, c.log_count(LOGIN_GIVEN_UP))
        self.assertTrue(first.wait_for(event="close", conn=1, timeout=STEP))
        logins = [r for r in second.records() if r["cmd"] == "login"]
        self.assertEqual(1, len(logins))
        self.assertEqual(first.records()[0]["json"], logins[0]["json"])
        c.wait_log("[CNginxTcpClient] 连接域名 127.0.0.2 ip = 127.0.0.2 port = %d成功" % first.port)
        # A later reconnect begins where the agent is now: the first domain is not tried.
        second.drop()
        self.assertIsNotNone(second.wait_for(cmd="login", conn=2, timeout=STEP))
        second.wait_for(cmd="tget", conn=2, timeout=STEP)
        self.assertEqual(1, first.connections)
        self.assertEqual(1, c.log_count(LOGIN_GIVEN_UP))


if __name__ == "__main__":
    unittest.main()
