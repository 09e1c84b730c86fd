"""SIP over TLS (natively and under Wine): the client registers at Kamailio's TLS listener
by its host name (localhost), trusting the test's own CA through tls_ca_file, and places a
call to a SIPp far party through it (the far party on UDP behind the proxy). A registrar
whose certificate names another host, has expired, signs itself or comes from a CA we do
not trust is never registered at: the login fails with the certificate check's reason in
the SDK log and in the status, and nothing reaches the registrar in plain text instead.
The certificates are made at the start with the openssl command."""
import json
import os
import shutil
import subprocess
import unittest

from harness import ACCOUNT, CTL, EMULATOR, STEP, wait_until
from sip_case import SipCase, sp

DISPLAY = ACCOUNT["display"]


class Pki:
    """A test CA and certificates for localhost made with openssl in folder."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = self._self_signed("ca", "dc test CA", ca=True)

    def _path(self, name, ext):
        return os.path.join(self.folder, name + ext)

    def _run(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=30)

    def _self_signed(self, name, cn, ca=False, san=None):
        extra = (["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]
                 if ca else ["-addext", "subjectAltName=DNS:%s" % san])
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", self._path(name, ".key"), "-out", self._path(name, ".pem"), "-days", "2",
                  "-subj", "/CN=" + cn, *extra)
        return self._path(name, ".pem"), self._path(name, ".key")

    def issued(self, name, host, days=2, ca=None):
        """A server certificate for host signed by ca (default: the test CA); days < 0: it
        expired before it was made."""
        ca_pem, ca_key = ca or self.ca
        key, csr, ext = self._path(name, ".key"), self._path(name, ".csr"), self._path(name, ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % host)
        self._run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
        self._run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
                  str(abs(hash(name)) % 1000000 + 1), "-out", self._path(name, ".pem"), "-days", str(days),
                  "-extfile", ext)
        return self._path(name, ".pem"), key

    def self_signed(self, name, host):
        return self._self_signed(name, host, san=host)

    def another_ca(self, name):
        return self._self_signed(name, "another CA", ca=True)


class SipTls(SipCase):
    def start_kamailio(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl not installed")
        self.pki = Pki(self.work)
        self.good = self.pki.issued("good", "localhost")
        # Requests to the client take the connection it opened (the NAT set-up keeps it).
        return sp.Kamailio(self.work, tls=self.good, defines=("WITH_NAT",))

    def tls_conf(self, **extra):
        conf = {"sip_registrar": "localhost:%d" % self.kam.tls_port, "sip_transport": "tls",
                "tls_ca_file": self.pki.ca[0]}
        conf.update(extra)
        return conf

    def status(self, c):
        r = subprocess.run(EMULATOR + [CTL, "status"], env=c.env, capture_output=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr.decode("utf-8", "replace"))
        return json.loads(r.stdout.decode("utf-8"))

    def test_registers_and_calls_over_tls(self):
        far = self.far_party(timeout=int(10 * STEP))
        c = self.online(**self.tls_conf())
        ok = self.kam.wait_log_lines("REGISTER ok")
        self.assertTrue(ok and all("proto=tls" in line for line in ok), ok)
        voice = self.status(c)["voice"]
        self.assertEqual(("tls", "localhost:%d" % self.kam.tls_port), (voice["transport"], voice["registrar"]))

        self.callout()
        start = self.sims.dial_wait(cmd="session_start")
        self.assertIn("INVITE sip:", far.messages())
        self.assertTrue(self.kam.wait_log_lines("INVITE to=%s -> far party" % sp.FAR_NUMBER),
                        self.kam.log_text()[-3000:])
        self.calloff()
        end = self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertEqual(start["json"]["session_id"], end["json"]["session_id"])
        wait_until(lambda: "BYE sip:" in far.messages(), STEP, "our BYE at the far party")

    def test_a_registrar_that_fails_the_check_is_never_registered_at(self):
        other_ca = self.pki.another_ca("otherca")
        cases = [
            ("a certificate for another name", self.pki.issued("wrongname", "wrong.example"), {},
             "TLS certificate check failed: hostname mismatch"),
            ("an expired certificate", self.pki.issued("expired", "localhost", days=-1), {},
             "TLS certificate check failed: certificate has expired"),
            ("a self-signed certificate", self.pki.self_signed("selfsigned", "localhost"), {},
             "TLS certificate check failed: self-signed certificate"),
            ("a CA not trusted", self.pki.issued("untrusted", "localhost", ca=other_ca), {},
             "TLS certificate check failed: unable to get local issuer certificate"),
            # The system's roots, which do not hold the test CA.
            ("the system's roots only", self.good, {"tls_ca_file": None},
             "TLS certificate check failed: unable to get local issuer certificate"),
            # A CA file that is not there: nothing else is trusted instead.
            ("a CA file that cannot be read", self.good, {"tls_ca_file": os.path.join(self.work, "none.pem")},
             "tls_ca_file %s cannot be read" % os.path.join(self.work, "none.pem")),
        ]
        for what, cert, conf, line in cases:
            with self.subTest(what):
                self.kam.pause()
                self.kam.tls = cert
                self.kam.resume()
                settings = self.tls_conf(**conf)
                settings = {k: v for k, v in settings.items() if v is not None}
                c = self.client(voice_conf=self.voice_conf(**settings))
                try:
                    self.assertEqual(1, c.login())
                    wait_until(lambda: line in self.sdk_log(c), STEP, "%r in the SDK log" % line)
                    doc = wait_until(lambda: (lambda d: d if line in (d["voice"]["last_error_line"] or "") else None)(
                        self.status(c)), STEP, "the status's last error line")
                    self.assertFalse(doc["voice"]["registered"], doc["voice"])
                    self.assertEqual([], self.kam.log_lines("REGISTER"), "a REGISTER reached the registrar")
                finally:
                    c.exit()  # one client at a time (under Wine they share one window name)


if __name__ == "__main__":
    unittest.main()
