"""One working day of an agent, end to end: login, account, voice online, dial server
connection, an outgoing call, an incoming call with DTMF, a conflict, logout, exit.
Runs natively and under Wine."""
import unittest

from harness import ACCOUNT, STEP, E2ECase

DISPLAY = ACCOUNT["display"]
CALLEE = "13900000000"
CALLER_IN = "13700000000"


class WorkingDay(E2ECase):
    def test_working_day(self):
        sims = self.sims
        c = self.client()

        # 1-2: the login command reaches the login service with the two credentials.
        self.assertEqual(1, c.login())
        rec = sims.login.wait_requests(1, timeout=STEP)
        self.assertIsNotNone(rec, "no HTTP login")
        self.assertEqual("POST", rec["method"])
        self.assertEqual("callid=agent1&callsecret=secret1", rec["body"])
        self.assertIn("action=getims", rec["path"])

        # 3: the voice account ("+" ims, pwd) registers at the switch.
        sims.voice_wait("REGISTER +" + ACCOUNT["ims"])
        c.wait_log("iNewStatus = 1, iReason = 0")

        # 4: connected with the login packet, then heartbeats.
        login = sims.dial_wait(cmd="login")
        self.assertEqual({"cmd": "login", "id6d": ACCOUNT["id6d"], "company_id": ACCOUNT["company_id"],
                          "state": "0", "relink": False}, login["json"])
        uuid = login["login_uuid"]
        self.assertEqual(36, len(uuid))
        beat = sims.dial_wait(cmd="tget", since=login["index"])
        self.assertEqual('{"cmd":"tget"}', beat["body"])
        self.assertEqual(uuid, beat["login_uuid"])
        c.wait_log("[CNginxCommModule] 收到login响应")

        # A second login command while logged in is refused.
        self.assertEqual(0, c.login())
        c.wait_log("多个客户端登录")

        # 5-6: a callout is acknowledged, rings, connects; a second callout conflicts;
        # the far end hangs up.
        sims.voice_cmd("rule %s hangup 30" % CALLEE)
        pid = sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                                      "price": "0.5", "money": "10"})
        ack = sims.dial_wait(direction=2, packet_id=pid)
        self.assertEqual(0, ack["body_len"])
        self.assertEqual(uuid, ack["login_uuid"])
        sims.voice_wait("CALL ")
        alerting = sims.dial_wait(cmd="session_alerting")
        self.assertEqual({"cmd": "session_alerting", "company_id": ACCOUNT["company_id"],
                          "id6d": ACCOUNT["id6d"], "caller": DISPLAY, "callee": CALLEE},
                         alerting["json"])
        start = sims.dial_wait(cmd="session_start")["json"]
        self.assertEqual(("out", DISPLAY, CALLEE), (start["type"], start["caller"], start["callee"]))
        self.assertEqual(36, len(start["session_id"]))
        self.assertTrue(start["begin_time"].isdigit())

        sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": "13911111111",
                                "price": "1", "money": "10"})
        conflict = sims.dial_wait(cmd="callconflict")["json"]
        self.assertEqual({"cmd": "callconflict", "id6d": ACCOUNT["id6d"], "caller": DISPLAY,
                          "callee": CALLEE, "type": "out"}, conflict)
        c.wait_log("上报线路被已有呼出占用冲突")

        ref = sims.voice_wait("CONNECTED o").split()[1]
        sims.voice_cmd("hangup " + ref)
        end = sims.dial_wait(cmd="session_end")["json"]
        self.assertEqual((start["session_id"], "out", DISPLAY, CALLEE),
                         (end["session_id"], end["type"], end["caller"], end["callee"]))
        self.assertGreaterEqual(int(end["end_time"]), int(start["begin_time"]))

        # An incoming call: callin, answered by the server's callon, DTMF, calloff.
        ref_in, callin = sims.offer_call(CALLER_IN)
        callin = callin["json"]
        self.assertEqual({"cmd": "callin", "id6d": ACCOUNT["id6d"], "caller": CALLER_IN,
                          "callee": DISPLAY}, callin)
        sims.dial.send_command({"cmd": "callon", "caller": CALLER_IN, "callee": DISPLAY,
                                "price": "1", "money": "5"})
        sims.voice_wait("ACCEPT " + ref_in)
        start_in = sims.dial_wait(cmd="session_start", n=2)["json"]
        self.assertEqual(("in", CALLER_IN, DISPLAY),
                         (start_in["type"], start_in["caller"], start_in["callee"]))
        self.assertNotEqual(start["session_id"], start_in["session_id"])

        sims.dial.send_command({"cmd": "senddtmf", "session_id": start_in["session_id"],
                                "number": "12#"})
        # 200 ms after each digit on the voice thread.
        self.assertEqual("12#", self._wait_digits(ref_in, "12#"))

        sims.dial.send_command({"cmd": "calloff", "caller": CALLER_IN, "callee": DISPLAY})
        sims.voice_wait("TERM " + ref_in)
        end_in = sims.dial_wait(cmd="session_end", n=2)["json"]
        self.assertEqual((start_in["session_id"], "in", CALLER_IN, DISPLAY),
                         (end_in["session_id"], end_in["type"], end_in["caller"], end_in["callee"]))

        # 7: logout: the voice account goes offline, then the quit request and its answer.
        self.assertEqual(1, c.logout())
        sims.voice_wait("UNREGISTER")
        quit_req = sims.dial_wait(cmd="quit")
        self.assertEqual({"cmd": "quit", "id6d": ACCOUNT["id6d"], "company_id": ACCOUNT["company_id"]},
                         quit_req["json"])
        self.assertEqual(uuid, quit_req["login_uuid"])
        c.wait_log("[CNginxCommModule] 收到quit主动退出响应")
        c.wait_log("NginxComm等到CAAS正常退出")
        self.assertTrue(sims.dial.wait_for(event="close", timeout=STEP), "connection not closed")

        # Every request of the client carried the login UUID; no secret reached the log.
        for r in sims.dial.records():
            self.assertEqual(uuid, r["login_uuid"], r["cmd"])
        log = c.log()
        self.assertNotIn(ACCOUNT["callsecret"], log)
        self.assertNotIn(ACCOUNT["pwd"], log)

        # A new login is accepted again after the logout.
        self.assertEqual(1, c.login())
        sims.dial_wait(cmd="login", n=2)
        self.assertEqual(0, c.exit())
        c.wait_log("程序正常退出")

    def _wait_digits(self, ref, want):
        from harness import wait_until
        return wait_until(lambda: self.sims.voice_digits(ref) == want and want,
                          STEP, "DTMF %r at the switch" % want)


if __name__ == "__main__":
    unittest.main()
