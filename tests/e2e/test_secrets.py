"""Secrets: a working day with distinctive call secret and voice password values, a wrong
secret, and an unparsable login answer that carries the password; then every file the client
and its voice layer wrote, its console output and every byte the simulators saw are searched.
The call secret may appear only in the login form's "callsecret" field; the password only
where the voice switch's registration needs it (never: the switch sees a digest). Also: the
command socket, its folder and the single-instance lock file shut other users out. Native only."""
import os
import stat
import unittest

from harness import MUTEX, SOCKET_NAME, E2ECase, native_only

SECRET = "Cs7-quasar-SECRET-91"
WRONG = "Cs7-wrong-SECRET-45"
PWD = "Pw3-nebula-PASS-28"
CALLID = "agent9"
ACC = {"callsecret": SECRET, "company_id": "c100", "id6d": "600009", "ims": "8613800000009",
       "pwd": PWD, "display": "02100000009"}
SECRETS = (SECRET, WRONG, PWD)


@native_only()
class Secrets(E2ECase):
    def test_secrets_appear_nowhere_but_where_they_must(self):
        reply = self.sims.login.control("account add callid=%s %s" % (
            CALLID, " ".join("%s=%s" % kv for kv in ACC.items())))
        self.assertTrue(reply.get("ok"), reply)
        c = self.client()
        # A wrong secret first: refused.
        self.assertEqual(1, c.login(CALLID, WRONG))
        c.wait_log("登录响应失败, code = 1001")
        # An unparsable answer carrying the password, then the real login.
        self.sims.login.set_mode("garbage-pwd", times=1)
        self.assertEqual(1, c.login(CALLID, SECRET))
        c.wait_log("解析登录Nginx返回json串失败")
        login = self.sims.dial_wait(cmd="login", timeout=15)
        self.sims.dial_wait(cmd="tget", since=login["index"])
        # A call with its reports, a conflict, DTMF and hang-up.
        self.sims.dial.send_command({"cmd": "callout", "caller": ACC["display"],
                                     "callee": "13900000000", "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start")
        self.sims.dial.send_command({"cmd": "callout", "caller": "1", "callee": "2"})
        self.sims.dial_wait(cmd="callconflict")
        self.sims.dial.send_command({"cmd": "senddtmf", "session_id": start["json"]["session_id"],
                                     "number": "12#"})
        self.sims.dial.send_command({"cmd": "calloff", "caller": ACC["display"],
                                     "callee": "13900000000"})
        self.sims.dial_wait(cmd="session_end")
        # Server quit for this agent: the logout sends the quit request.
        self.sims.dial.send_command({"cmd": "quit", "id6d": ACC["id6d"]})
        self.sims.dial_wait(cmd="quit")
        c.wait_log("收到quit主动退出响应")
        self.assertEqual(0, c.exit())

        found = []
        # Every file in the client's folder but the program and its configuration.
        for root, _, files in os.walk(c.dir):
            for name in files:
                path = os.path.join(root, name)
                if path in (c.exe, os.path.join(c.dir, "ZURaziRorodi.xml")):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for s in SECRETS:
                    if s.encode() in data:
                        found.append("%s in %s" % (s, os.path.relpath(path, c.dir)))
        self.assertTrue(os.path.exists(os.path.join(c.dir, "log", "ZURaziRorodi.log")))
        self.assertTrue(os.path.exists(os.path.join(c.dir, "log.txt")), "the voice layer's log")
        # Every byte the dial server received and sent.
        for r in self.sims.dial.records():
            raw = bytes.fromhex(r["raw"])
            found += ["%s in dial record %d" % (s, r["index"]) for s in SECRETS if s.encode() in raw]
        for r in self.sims.dial.sent():
            raw = bytes.fromhex(r["raw"])
            found += ["%s in dial sent %d" % (s, r["index"]) for s in SECRETS if s.encode() in raw]
        # The login service: only inside the form's callsecret field.
        for r in self.sims.login.records():
            body = bytes.fromhex(r["body_hex"])
            rest = body
            for s in (SECRET, WRONG):
                rest = rest.replace(b"callsecret=" + s.encode(), b"callsecret=")
            found += ["%s in login request %d outside callsecret" % (s, r["index"])
                      for s in SECRETS if s.encode() in rest]
            if r["path"] and any(s in r["path"] for s in SECRETS):
                found.append("secret in login request path %d" % r["index"])
        # The voice switch: the registration carries a digest, never the password.
        for e in self.sims.voice_events():
            found += ["%s in voice switch event %r" % (s, e) for s in SECRETS if s in e]
        self.assertEqual([], found)
        # The form field did carry the secrets (so the search above looked at real traffic).
        self.assertIn(SECRET, [r["callsecret"] for r in self.sims.login.records()])


    def test_command_socket_folder_and_lock_shut_other_users_out(self):
        c = self.client()
        for path, want in ((c.run_dir, 0o700),
                           (os.path.join(c.run_dir, SOCKET_NAME), None),
                           (os.path.join(c.run_dir, MUTEX + ".lock"), None)):
            st = os.lstat(path)
            self.assertEqual(os.getuid(), st.st_uid, path)
            self.assertEqual(0, st.st_mode & 0o077, "%s is open to others: %o" % (path, st.st_mode))
            if want is not None:
                self.assertEqual(want, stat.S_IMODE(st.st_mode), path)
        self.assertTrue(stat.S_ISSOCK(os.lstat(os.path.join(c.run_dir, SOCKET_NAME)).st_mode))


if __name__ == "__main__":
    unittest.main()
