"""qvdialctl status against the real client (natively and under Wine): the JSON document
field by field before login, logged in and registered at the voice switch, in a call, and
after a logout; qvdialctl's exit codes around it (2 when no client runs)."""
import json
import subprocess
import unittest

from harness import ACCOUNT, CTL, EMULATOR, STEP, E2ECase, ctl_status, status_until, wait_until

DISPLAY = ACCOUNT["display"]
CALLEE = "13900000000"


class Status(E2ECase):
    def assertFields(self, doc, expected):
        for path, want in expected.items():
            value = doc
            for key in path.split("."):
                self.assertIn(key, value, "%s missing in %s" % (path, json.dumps(doc)))
                value = value[key]
            self.assertEqual(want, value, "%s in %s" % (path, json.dumps(doc)))

    def test_status_through_a_working_day(self):
        c = self.client()
        switch = "127.0.0.1:%d" % self.sims.voice_port

        before = ctl_status(c)
        self.assertRegex(before["version"], r"^\d+\.\d+\.\d+")
        self.assertGreaterEqual(before["uptime_s"], 0)
        self.assertFields(before, {
            "dial.state": 0, "dial.state_text": "idle", "dial.server": None,
            "dial.connected": False, "dial.logged_in": False, "dial.heartbeat_answer_s": None,
            "dial.relink": False, "dial.last_error": None,
            "voice.running": True, "voice.engine": "switch", "voice.status": 0,
            "voice.status_text": "offline", "voice.registered": False, "voice.registrar": switch,
            "voice.transport": "tcp", "voice.keepalive_answer_s": None, "voice.last_failure": None,
            "line.state": 0, "line.state_text": "no voice account online", "line.call": None,
            "last_error": None})

        # login answers 1 before anything is known; status shows when it is done.
        self.assertEqual(1, c.login())
        online = status_until(
            c, lambda d: d["dial"]["logged_in"] and d["voice"]["registered"] and d["line"]["state"] == 1,
            "logged in at the dial server and registered at the voice switch")
        self.assertFields(online, {
            "dial.state": 1, "dial.state_text": "logged in",
            "dial.server": "127.0.0.1:%d" % self.sims.dial.port, "dial.connected": True,
            "dial.relink": True,
            "voice.status": 1, "voice.status_text": "online", "voice.reason": 0,
            "voice.registrar": switch, "line.state_text": "idle", "line.display": DISPLAY,
            "line.call": None})
        self.assertIsInstance(online["dial"]["heartbeat_answer_s"], int)
        self.assertLessEqual(online["dial"]["heartbeat_answer_s"], 5)
        self.assertIsInstance(online["voice"]["keepalive_answer_s"], int)

        # An outgoing call: its fields while it is connected.
        self.sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": CALLEE,
                                     "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start")
        call = status_until(c, lambda d: (d["line"]["call"] or {}).get("session_id") is not None,
                                 "the connected call in the status")["line"]
        self.assertFields(call, {
            "state": 3, "state_text": "outgoing call", "call.direction": "out",
            "call.caller": DISPLAY, "call.callee": CALLEE,
            "call.session_id": start["json"]["session_id"], "call.call_state": 3,
            "call.call_state_text": "connected", "call.sip_call_id": None, "call.quality": None})
        self.assertIsInstance(call["call"]["sdk_call_id"], int)
        self.assertGreaterEqual(call["call"]["duration_s"], 0)

        self.sims.dial.send_command({"cmd": "calloff", "caller": DISPLAY, "callee": CALLEE})
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        status_until(c, lambda d: d["line"]["call"] is None and d["line"]["state"] == 1,
                          "the line idle again")

        self.assertEqual(1, c.logout())
        after = status_until(c, lambda d: d["dial"]["state"] == 0 and d["line"]["state"] == 0,
                                  "logged out")
        self.assertFields(after, {"dial.connected": False, "dial.server": None,
                                  "voice.registered": False, "line.call": None})

        # A successful exit prints 0; with no client, status ends with 2 and prints nothing.
        rc, result = c.ctl("exit")
        self.assertEqual((0, 0), (rc, result))
        self.assertEqual(0, c.wait_exit())
        r = subprocess.run(EMULATOR + [CTL, "status"], env=c.env, capture_output=True, timeout=60)
        self.assertEqual(2, r.returncode)
        self.assertEqual(b"", r.stdout.strip())

    def test_status_names_the_failure_when_the_voice_switch_is_away(self):
        self.sims.voice.stop()
        c = self.client()
        self.assertEqual(1, c.login())
        doc = status_until(c, lambda d: d["voice"]["last_failure"] is not None,
                                "the voice account's failure in the status")
        self.assertFields(doc, {"voice.registered": False,
                                "voice.last_failure": "registrar or switch unreachable"})
        self.assertIsInstance(doc["voice"]["last_failure_s"], int)
        self.assertTrue(doc["last_error"].startswith("voice: ") or doc["last_error"].startswith("dial: "),
                        doc["last_error"])
        self.assertFalse(doc["dial"]["connected"], "no dial connection before the voice account is online")


if __name__ == "__main__":
    unittest.main()
