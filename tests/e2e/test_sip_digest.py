"""SIP scenarios of the registration's digest against a registrar of the test's own (UDP on
127.0.0.1) that checks each answer itself:

- challenged with SHA-256 only, with SHA-256 and MD5 in either order (two WWW-Authenticate
  headers), or with MD5 only, the client registers, with SHA-256 whenever it is offered;
- with a password the registrar does not take, the login fails and the SDK log names the
  digest refused: "401 Unauthorized (digest SHA-256)".

Native builds only."""
import hashlib
import os
import re
import secrets
import socket
import threading
import time
import unittest

from harness import ACCOUNT, STEP, E2ECase, native_only, wait_until

USER = "+" + ACCOUNT["ims"].lstrip("+")
REALM = "dc-test"


class Registrar:
    """Answers REGISTER with 401 and the challenges of `algorithms` (in that order; None:
    no algorithm parameter, which means MD5), and with 200 once the Authorization checks
    out against password; keeps the algorithm of every answer it saw and whether it was
    right. OPTIONS are answered 200. Ends by itself after `seconds`."""

    def __init__(self, algorithms, password=ACCOUNT["pwd"], seconds=60.0):
        self.algorithms = algorithms
        self.password = password
        self.answers = []  # [(algorithm, right)]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self._nonces = {}
        self._deadline = time.monotonic() + seconds
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="registrar", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(2.0)
        self.sock.close()

    @staticmethod
    def _header(text, name):
        return re.findall(r"(?mi)^%s:\s*(.*?)\r?$" % name, text)

    def _reply(self, text, src, status, extra=()):
        h = self._header
        to = h(text, "To")[0]
        lines = ["SIP/2.0 " + status] + ["Via: " + v for v in h(text, "Via")]
        lines += ["From: " + h(text, "From")[0], "To: " + (to if "tag=" in to else to + ";tag=reg1"),
                  "Call-ID: " + h(text, "Call-ID")[0], "CSeq: " + h(text, "CSeq")[0]]
        lines += list(extra) + ["Content-Length: 0"]
        self.sock.sendto(("\r\n".join(lines) + "\r\n\r\n").encode(), src)

    def _challenge(self, text, src):
        extra = []
        for alg in self.algorithms:
            nonce = secrets.token_hex(8)
            self._nonces[nonce] = alg or "MD5"
            extra.append('WWW-Authenticate: Digest realm="%s", nonce="%s", qop="auth"%s'
                         % (REALM, nonce, ", algorithm=" + alg if alg else ""))
        self._reply(text, src, "401 Unauthorized", extra)

    def _check(self, auth, method):
        p = dict((m.group(1).lower(), m.group(2) if m.group(2) is not None else m.group(3))
                 for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^\s,]+))', auth))
        alg = p.get("algorithm", "MD5").upper()
        if self._nonces.get(p.get("nonce")) != alg:
            return alg, False  # not the algorithm this nonce was given with
        h = (lambda t: hashlib.sha256(t.encode()).hexdigest()) if alg == "SHA-256" else \
            (lambda t: hashlib.md5(t.encode()).hexdigest())
        ha1 = h("%s:%s:%s" % (p.get("username"), REALM, self.password))
        ha2 = h("%s:%s" % (method, p.get("uri")))
        want = h(":".join([ha1, p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", ""), p.get("qop", ""), ha2]))
        return alg, p.get("response") == want and p.get("username") == USER

    def _run(self):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                data, src = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            text = data.decode("utf-8", "replace")
            method = text.split(" ", 1)[0]
            if method == "OPTIONS":
                self._reply(text, src, "200 OK")
            elif method == "REGISTER":
                auth = self._header(text, "Authorization")
                if not auth:
                    self._challenge(text, src)
                    continue
                alg, right = self._check(auth[0], method)
                self.answers.append((alg, right))
                if right:
                    contact = self._header(text, "Contact")
                    self._reply(text, src, "200 OK", ["Contact: %s;expires=600" % contact[0]] if contact else [])
                else:
                    self._challenge(text, src)


@native_only("runs natively")
class SipDigest(E2ECase):
    sims_voice = False

    def registrar(self, algorithms, **kwargs):
        r = Registrar(algorithms, **kwargs)
        self.addCleanup(r.stop)
        return r

    def client_on(self, registrar):
        conf = {"engine": "sip", "sip_registrar": "127.0.0.1:%d" % registrar.port, "sip_bind": "127.0.0.1",
                "register_timeout": "3", "reconnect_interval": "1", "unregister_timeout": "1"}
        c = self.client(voice_conf="".join("%s = %s\n" % kv for kv in conf.items()))
        self.assertEqual(1, c.login())
        return c

    @staticmethod
    def sdk_log(c):
        try:
            with open(os.path.join(c.dir, "log.txt"), encoding="utf-8-sig", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def test_sha256_is_answered_and_preferred_md5_still_works(self):
        cases = [
            (["SHA-256"], "SHA-256"),
            (["SHA-256", "MD5"], "SHA-256"),
            (["MD5", "SHA-256"], "SHA-256"),
            ([None], "MD5"),
            (["SHA-512-256", "MD5"], "MD5"),  # one we lack beside one we have
        ]
        for algorithms, used in cases:
            with self.subTest(algorithms=algorithms):
                r = self.registrar(algorithms)
                c = self.client_on(r)
                wait_until(lambda: r.answers or None, STEP, "an answer to the challenge")
                self.assertEqual([(used, True)], r.answers[:1])
                self.sims.dial_wait(cmd="login")  # registered: the client goes on to the dial server
                self.assertNotIn("login failed", self.sdk_log(c))
                c.kill()
                r.stop()

    def test_a_refused_digest_is_named_in_the_log(self):
        r = self.registrar(["MD5", "SHA-256"], password="not-the-account's")
        c = self.client_on(r)
        log = wait_until(lambda: "login failed" in self.sdk_log(c) and self.sdk_log(c), STEP, "the failed login")
        self.assertIn("login failed: the registrar answered 401 Unauthorized (digest SHA-256)", log)
        self.assertTrue(r.answers)
        self.assertEqual({("SHA-256", False)}, set(r.answers))

    def test_only_unknown_algorithms_fail_the_login(self):
        r = self.registrar(["SHA-512-256"])
        c = self.client_on(r)
        log = wait_until(lambda: "login failed" in self.sdk_log(c) and self.sdk_log(c), STEP, "the failed login")
        self.assertIn("401 Unauthorized (digest SHA-512-256, not supported)", log)
        self.assertEqual([], r.answers)


if __name__ == "__main__":
    unittest.main()
