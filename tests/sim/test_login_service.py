"""Self-tests of sim/login_service.py: the answers the dial client's HTTP login sees in
each mode, the parsing of its raw form body, the records and the control commands."""
import http.client
import json
import logging
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from login_service import LoginService, parse_form  # noqa: E402

logging.getLogger("login_service").setLevel(logging.CRITICAL)

LOGIN_PATH = "/index.php?module=interface&controller=soft&action=getims"
ACCOUNTS = {
    "agent1": {"callsecret": "s3cret", "company_id": "c7", "id6d": "600007",
               "ims": "8613900000007", "pwd": "voicePw7", "display": "02100000007"},
    "a+b": {"callsecret": "x&y=z+w", "company_id": "c8", "id6d": "600008",
            "ims": "8613900000008", "pwd": "voicePw8", "display": "02100000008"},
}
GOOD = "callid=agent1&callsecret=s3cret"
TIMEOUT = 5


class LoginServiceTest(unittest.TestCase):
    def setUp(self):
        self.sim = LoginService(accounts=ACCOUNTS).start()
        self.addCleanup(self.sim.stop)

    def post(self, body, path=LOGIN_PATH, timeout=TIMEOUT):
        """(HTTP status, body text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=timeout)
        try:
            conn.request("POST", path, body=body.encode("utf-8"),
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            return resp.status, resp.read().decode("utf-8")
        finally:
            conn.close()

    def post_json(self, body):
        status, text = self.post(body)
        self.assertEqual(status, 200)
        return json.loads(text)

    def control(self, line):
        reply = self.sim.control(line)
        self.assertTrue(reply["ok"], reply)
        return reply

    def test_account_table(self):
        data7 = {k: ACCOUNTS["agent1"][k] for k in ("company_id", "id6d", "ims", "pwd", "display")}
        cases = [
            (GOOD, {"status": "success", "data": data7}),
            # values arrive unencoded: '&', '=' and '+' inside the secret are kept
            ("callid=a+b&callsecret=x&y=z+w", {"status": "success",
                                               "data": dict(data7, company_id="c8", id6d="600008",
                                                            ims="8613900000008", pwd="voicePw8",
                                                            display="02100000008")}),
            # percent-encoded values are accepted as well
            ("callid=a%2Bb&callsecret=x%26y%3Dz%2Bw", {"status": "success"}),
            ("callid=agent1&callsecret=wrong", {"status": "error", "code": 1001}),
            ("callid=agent1&callsecret=", {"status": "error", "code": 1001}),
            ("callid=nobody&callsecret=s3cret", {"status": "error", "code": 1002}),
            ("callid=&callsecret=", {"status": "error", "code": 1002}),
            ("", {"status": "error", "code": 1000}),
            ("callid=agent1", {"status": "error", "code": 1000}),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                answer = self.post_json(body)
                for key, value in expected.items():
                    self.assertEqual(answer[key], value)
                if answer["status"] == "error":
                    self.assertIsInstance(answer["msg"], str)
                    self.assertNotIn("data", answer)

    def test_parse_form(self):
        cases = [
            (b"callid=1&callsecret=2", (b"1", b"2")),
            (b"callid=&callsecret=", (b"", b"")),
            (b"callid=1&callsecret=a&b=c", (b"1", b"a&b=c")),
            (b"callsecret=2&callid=1", (b"1", b"2")),
            (b"callid=1", (b"1", None)),
            (b"garbage", (None, None)),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(parse_form(body), expected)

    def test_modes(self):
        def is_json(text):
            try:
                json.loads(text)
                return True
            except ValueError:
                return False

        cases = {
            "error": lambda s, t: s == 200 and json.loads(t) == {
                "status": "error", "code": 1001, "msg": "login refused"},
            "error-bare": lambda s, t: json.loads(t) == {"status": "error"},
            "garbage": lambda s, t: s == 200 and not is_json(t),
            "garbage-pwd": lambda s, t: not is_json(t) and '"pwd":"voicePw7"' in t,
            "nostatus": lambda s, t: "status" not in json.loads(t),
            "nodata": lambda s, t: json.loads(t) == {"status": "success"},
            "wrong-types": lambda s, t: (isinstance(json.loads(t)["data"]["ims"], int)
                                         and isinstance(json.loads(t)["data"]["company_id"], int)),
            "missing-member": lambda s, t: (json.loads(t)["status"] == "success"
                                            and "display" not in json.loads(t)["data"]
                                            and len(json.loads(t)["data"]) == 4),
            "upper": lambda s, t: json.loads(t)["status"] == "SUCCESS",
            "http-500": lambda s, t: s == 500,
            "empty": lambda s, t: s == 200 and t == "",
            "normal": lambda s, t: json.loads(t)["status"] == "success",
        }
        for mode, check in cases.items():
            with self.subTest(mode=mode):
                self.control("mode " + mode)
                status, text = self.post(GOOD)
                self.assertTrue(check(status, text), (status, text))
        self.assertEqual([r["mode"] for r in self.sim.records()], list(cases))

    def test_mode_for_some_requests_only(self):
        self.control("mode garbage times=2")
        answers = [self.post(GOOD)[1] for _ in range(3)]
        self.assertTrue(answers[0].startswith("<html>") and answers[1].startswith("<html>"))
        self.assertEqual(json.loads(answers[2])["status"], "success")
        self.assertEqual(self.control("status")["mode"], "normal")

    def post_raw(self, body, path=LOGIN_PATH):
        """(HTTP status, Location header or None, body text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=TIMEOUT)
        try:
            conn.request("POST", path, body=body.encode("utf-8"),
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Location"), resp.read().decode("utf-8")
        finally:
            conn.close()

    def test_redirect_modes(self):
        moved = "/v2" + LOGIN_PATH
        # (mode command, [(path, expected status, expected Location)], mode afterwards)
        cases = [
            # without a location: back to the request's own path, for every request
            ("mode redirect-307", [(LOGIN_PATH, 307, LOGIN_PATH), ("/x?y=1", 307, "/x?y=1")],
             "redirect-307"),
            # moved: the old path redirects, the new one answers from the table
            ("mode redirect-308 location=" + moved,
             [(LOGIN_PATH, 308, moved), (moved, 200, None), (LOGIN_PATH, 308, moved)],
             "redirect-308"),
            # an absolute URL names a new place; a relative location moves with every request
            ("mode redirect-307 location=v2/login", [("/a/b", 307, "v2/login"), ("/a/v2/login", 307, "v2/login")],
             "redirect-307"),
            ("mode redirect-307 location=http://127.0.0.1:1/new", [("/old", 307, "http://127.0.0.1:1/new"),
                                                                    ("/new", 200, None)],
             "redirect-307"),
            # times counts the redirected requests only
            ("mode redirect-302 times=1 location=/new",
             [("/new", 200, None), (LOGIN_PATH, 302, "/new"), (LOGIN_PATH, 200, None)], "normal"),
            ("mode redirect-301", [(LOGIN_PATH, 301, LOGIN_PATH)], "redirect-301"),
            ("mode redirect-303", [(LOGIN_PATH, 303, LOGIN_PATH)], "redirect-303"),
        ]
        for line, posts, after in cases:
            with self.subTest(line=line):
                self.control(line)
                for path, status, location in posts:
                    got_status, got_location, text = self.post_raw(GOOD, path)
                    self.assertEqual((got_status, got_location), (status, location), path)
                    if status == 200:
                        self.assertEqual(json.loads(text)["status"], "success")
                self.assertEqual(self.control("status")["mode"], after)
        self.control("mode normal")
        self.assertIsNone(self.control("status")["mode_location"])

    def test_bad_mode_commands(self):
        for line in ["mode", "mode sideways", "mode slow", "mode slow x", "mode slow 9999",
                     "mode error times=0", "mode normal location=/x", "mode redirect-307 location=",
                     "mode redirect-399"]:
            with self.subTest(line=line):
                self.assertFalse(self.sim.control(line)["ok"])
        self.assertEqual(self.control("status")["mode"], "normal")

    def test_slow_answers_after_the_delay(self):
        self.control("mode slow 0.4")
        start = time.monotonic()
        answer = self.post_json(GOOD)
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        self.assertEqual(answer["status"], "success")

    def test_hang_never_answers(self):
        self.control("mode hang")
        with self.assertRaises(socket.timeout):
            self.post(GOOD, timeout=0.5)
        self.assertEqual(len(self.sim.records()), 1)
        self.control("mode normal")
        self.assertEqual(self.post_json(GOOD)["status"], "success")

    def test_down_then_up_on_same_port(self):
        port = self.sim.port
        self.control("down")
        with self.assertRaises(ConnectionRefusedError):
            self.post(GOOD)
        self.assertFalse(self.control("status")["listening"])
        self.assertEqual(self.control("up")["port"], port)
        self.assertEqual(self.post_json(GOOD)["status"], "success")

    def test_records_and_wait(self):
        body = "callid=agent1&callsecret=a&b=c"
        self.post(body, path="/any/path?x=1")
        rec = self.control("wait timeout=5")["record"]
        self.assertEqual((rec["method"], rec["path"], rec["body"], rec["callid"], rec["callsecret"]),
                         ("POST", "/any/path?x=1", body, "agent1", "a&b=c"))
        self.assertEqual(rec["content_type"], "application/x-www-form-urlencoded")
        self.assertEqual(bytes.fromhex(rec["body_hex"]), body.encode())
        self.assertFalse(self.sim.control("wait since=1 timeout=0.2")["ok"])
        self.post(GOOD)
        self.assertEqual(self.control("wait since=1")["record"]["index"], 1)
        self.assertEqual(len(self.control("records since=1")["records"]), 1)
        self.control("clear")
        self.assertEqual(self.control("records")["records"], [])

    def test_accounts_edit(self):
        self.control("account add callid=new callsecret=pw id6d=42 ims=99 pwd=p display=d")
        answer = self.post_json("callid=new&callsecret=pw")
        self.assertEqual(answer["data"], {"company_id": "", "id6d": "42", "ims": "99",
                                          "pwd": "p", "display": "d"})
        self.assertTrue(self.control("account del callid=new")["deleted"])
        self.assertEqual(self.post_json("callid=new&callsecret=pw")["code"], 1002)
        self.assertFalse(self.sim.control("account add callid=x")["ok"])

    def test_get_is_refused_and_chunked_post_is_read(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=TIMEOUT)
        conn.request("GET", "/")
        self.assertEqual(conn.getresponse().status, 405)
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=TIMEOUT)
        conn.request("POST", "/", body=iter([b"callid=agent1", b"&callsecret=s3cret"]),
                     encode_chunked=True)
        self.assertEqual(json.loads(conn.getresponse().read())["status"], "success")
        conn.close()


if __name__ == "__main__":
    unittest.main()
