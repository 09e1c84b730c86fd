"""Faults at the edges of the working day: the dial server restarts or goes silent, the login
service or the voice switch is down at first, a logout while the dial server is gone, the
client killed during a call (the call's end reaches the dial server after the next login).
Native only (they wait for several timer periods)."""
import os
import time
import unittest

from harness import ACCOUNT, STEP, E2ECase, native_only, wait_until


@native_only()
class DialServerFaults(E2ECase):
    def test_restarted_dial_server_gets_a_relink_login(self):
        c = self.client()
        first = self.logged_in(c)
        self.assertIs(False, first["json"]["relink"])
        self.sims.dial.down()
        self.sims.dial.up()
        again = self.sims.dial_wait(cmd="login", n=2)
        self.assertEqual(2, again["conn"])
        self.assertIs(True, again["json"]["relink"])
        self.assertEqual("0", again["json"]["state"])
        self.assertEqual(first["login_uuid"], again["login_uuid"])
        self.assertNotEqual(first["packet_id"], again["packet_id"])
        # Working again: heartbeats on the new connection, commands are carried out.
        self.sims.dial_wait(cmd="tget", conn=2)
        self.sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"],
                                     "callee": "13900000000", "price": "1", "money": "1"})
        self.sims.dial_wait(cmd="session_start", conn=2)

    def test_reconnect_during_a_call_reports_the_busy_line(self):
        c = self.client()
        self.logged_in(c)
        self.sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"],
                                     "callee": "13900000000", "price": "1", "money": "10"})
        self.sims.dial_wait(cmd="session_start")
        self.sims.dial.drop()
        again = self.sims.dial_wait(cmd="login", n=2)
        self.assertEqual("1", again["json"]["state"])
        self.assertIs(True, again["json"]["relink"])

    def test_silent_dial_server_causes_a_reconnect(self):
        c = self.client()
        self.logged_in(c)
        self.sims.dial.silent = True
        c.wait_log("[CNginxCommModule] 连续 4 未收到心跳响应, 启动重连流程", timeout=15)
        self.sims.dial.silent = False
        again = self.sims.dial_wait(cmd="login", n=2, timeout=15)
        self.assertEqual(2, again["conn"])
        self.assertIs(True, again["json"]["relink"])
        # Five heartbeats went out on the silent connection before it was given up.
        beats = [r for r in self.sims.dial.records() if r["cmd"] == "tget" and r["conn"] == 1]
        self.assertGreaterEqual(len(beats), 5)
        self.sims.dial_wait(cmd="tget", conn=2)

    def test_unanswered_login_request_is_resent_on_the_same_connection(self):
        c = self.client()
        self.sims.dial.refuse_logins = True
        self.assertEqual(1, c.login())
        first = self.sims.dial_wait(cmd="login")
        second = self.sims.dial_wait(cmd="login", n=2)
        self.assertEqual((first["conn"], first["packet_id"]), (second["conn"], second["packet_id"]))
        c.wait_log("[CNginxCommModule] 发送login请求包")
        self.sims.dial.refuse_logins = False
        self.sims.dial_wait(cmd="tget")

    def test_logout_while_disconnected_ends_without_a_quit_request(self):
        c = self.client()
        self.logged_in(c)
        self.sims.dial.down()
        self.assertTrue(self.sims.dial.wait_for(event="close", timeout=STEP))
        self.assertEqual(1, c.logout())
        self.sims.voice_wait("UNREGISTER")
        # Back to idle: a new login command is accepted.
        wait_until(lambda: c.login() == 1, STEP, "the client to accept a new login")
        self.assertEqual(0, c.log_count("发送quit主动退出请求"))
        self.assertNotIn("quit", [r["cmd"] for r in self.sims.dial.records()])
        self.sims.dial.up()
        self.sims.dial_wait(cmd="login", n=2, timeout=15)

    def test_server_quit_command_logs_the_agent_out(self):
        c = self.client()
        self.logged_in(c)
        self.sims.dial.send_command({"cmd": "quit", "id6d": "999999"})
        c.wait_log("下发的id6d = 999999")
        self.sims.dial.send_command({"cmd": "quit", "id6d": ACCOUNT["id6d"]})
        self.sims.dial_wait(cmd="quit")
        c.wait_log("[CNginxCommModule] 收到quit主动退出响应")
        self.assertEqual(1, sum(1 for r in self.sims.dial.records() if r["cmd"] == "quit"))
        wait_until(lambda: c.login() == 1, STEP, "the client to accept a new login")


@native_only()
class LoginServiceFaults(E2ECase):
    def test_login_service_down_at_first_is_retried(self):
        self.sims.login.down()
        c = self.client()
        self.assertEqual(1, c.login())
        c.wait_log("的Post返回值-", count=2)
        # The cause in words, once however many attempts fail with it; the recovery once.
        self.assertEqual(1, c.log_count("登录服务请求失败: connection refused or unreachable"))
        self.sims.login.up()
        self.sims.dial_wait(cmd="login", timeout=15)
        c.wait_log("登录服务请求恢复, 此前连续失败")
        self.assertEqual(1, c.log_count("登录服务请求失败"))
        self.assertNotIn(ACCOUNT["callsecret"], c.log())

    def test_refused_login_returns_to_idle(self):
        c = self.client()
        self.assertEqual(1, c.login("agent1", "wrong"))
        c.wait_log("登录响应失败, code = 1001")
        self.assertEqual(1, c.login())
        self.sims.dial_wait(cmd="login")

    def test_unparsable_answer_is_retried_and_the_password_masked(self):
        self.sims.login.set_mode("garbage-pwd", times=2)
        c = self.client()
        self.assertEqual(1, c.login())
        self.assertIn("[error]", c.wait_log("解析登录Nginx返回json串失败", count=2))
        self.sims.dial_wait(cmd="login", timeout=15)
        self.assertNotIn(ACCOUNT["pwd"], c.log())


@native_only()
class VoiceSwitchFaults(E2ECase):
    sims_voice = False

    def test_voice_switch_down_at_first_is_retried(self):
        c = self.client()
        self.assertEqual(1, c.login())
        c.wait_log("[ZURIModule] call CAAS_UserLogin", count=2)
        # No dial server connection before the voice account is online.
        self.assertEqual([], self.sims.dial.records())
        self.sims.start_voice()
        self.sims.voice_wait("REGISTER +" + ACCOUNT["ims"], timeout=15)
        login = self.sims.dial_wait(cmd="login", timeout=15)
        self.assertEqual("0", login["json"]["state"])

    def test_refused_voice_account_is_retried(self):
        self.sims.start_voice()
        self.sims.voice_cmd("refuse +" + ACCOUNT["ims"])
        c = self.client()
        self.assertEqual(1, c.login())
        self.sims.voice_wait("REFUSE")
        c.wait_log("iNewStatus = 0", count=2)
        self.assertEqual([], self.sims.dial.records())
        self.sims.voice_cmd("open")
        self.sims.dial_wait(cmd="login", timeout=15)


@native_only()
class KilledDuringACall(E2ECase):
    SESSION_KEYS = ("session_id", "id6d", "company_id", "caller", "callee", "type")

    def test_the_dead_calls_end_reaches_the_dial_server_once_after_the_next_login(self):
        dial = self.sims.dial
        c = self.client()
        self.logged_in(c)
        dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"], "callee": "13900000000",
                           "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start")["json"]
        # The journal beside the logs had the session before its start went out.
        journal = os.path.join(c.dir, "log", "ZURaziRorodi.sessions")
        with open(journal, encoding="utf-8") as f:
            self.assertIn(start["session_id"], f.read())
        c.kill()    # SIGKILL: nothing of the client's own runs after it
        self.assertTrue(dial.wait_for(event="close", conn=1, timeout=STEP))
        restarted = int(time.time())
        c.start()
        self.assertEqual(1, c.login())
        end = self.sims.dial_wait(cmd="session_end")
        answered = time.time()
        body = end["json"]
        self.assertEqual({k: start[k] for k in self.SESSION_KEYS}, {k: body[k] for k in self.SESSION_KEYS})
        self.assertTrue(restarted <= int(body["end_time"]) <= answered, (body, restarted, answered))
        # Right after the login answer, on the new run's connection.
        cmds = [r["cmd"] for r in dial.records() if r["conn"] == end["conn"]]
        self.assertEqual(["login", "session_end"], cmds[:2])
        self.assertEqual(2, end["conn"])
        c.wait_log("[CNginxCommModule] 发送遗留会话结束请求")
        # Once: not again on a reconnect, nor after a clean exit and a new start.
        dial.drop()
        self.sims.dial_wait(cmd="tget", conn=3)
        self.assertEqual(0, c.exit())
        self.assertEqual(0, os.path.getsize(journal))
        c.start()
        self.assertEqual(1, c.login())
        self.sims.dial_wait(cmd="tget", conn=4)
        self.assertEqual(1, dial.count(cmd="session_end"))


if __name__ == "__main__":
    unittest.main()
