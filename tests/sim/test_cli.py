"""The simulators as processes: the command-line contract tests/with_sims.py relies on
(ready file, environment, SIGTERM, "quit") and the control client in sim/simlib.py."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")

# Runs inside with_sims.py: uses the exported ports to log in over HTTP and to exchange
# one heartbeat with the dial server, then checks what the dial server recorded.
CHILD = r"""
import http.client, json, os, socket, sys
sys.path.insert(0, %r)
from dial_server import encode_packet, Decoder
def control(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rwb")
        f.write(line.encode() + b"\n"); f.flush()
        return json.loads(f.readline())
login = int(os.environ["DC_SIM_LOGIN_PORT"])
conn = http.client.HTTPConnection("127.0.0.1", login, timeout=10)
conn.request("POST", "/index.php?module=interface", body=b"callid=agent1&callsecret=secret1")
assert json.loads(conn.getresponse().read())["status"] == "success"
assert control(int(os.environ["DC_SIM_LOGIN_CONTROL"]), "records")["records"][0]["callid"] == "agent1"
with socket.create_connection(("127.0.0.1", int(os.environ["DC_SIM_DIAL_PORT"])), timeout=10) as s:
    s.sendall(encode_packet('{"cmd":"tget"}', login_uuid="u" * 36, packet_id="p" * 36))
    d, got = Decoder(), []
    while not got:
        got = d.feed(s.recv(4096))
    assert got[0].direction == 2 and got[0].packet_id == "p" * 36
reply = control(int(os.environ["DC_SIM_DIAL_CONTROL"]), "wait cmd=tget timeout=5")
assert reply["ok"] and reply["record"]["login_uuid"] == "u" * 36, reply
print("child ok")
""" % SIM


def start(name, *extra):
    workdir = tempfile.mkdtemp()
    ready = os.path.join(workdir, "ready.json")
    proc = subprocess.Popen([sys.executable, os.path.join(SIM, name + ".py"), "--host",
                             "127.0.0.1", "--port", "0", "--control-port", "0", "--ready-file",
                             ready, "--log-level", "ERROR"] + list(extra),
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(ready):
            with open(ready) as f:
                return proc, json.load(f), workdir
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    proc.kill()
    proc.wait()
    raise AssertionError("%s did not get ready" % name)


class CliTest(unittest.TestCase):
    def test_with_sims_exports_working_ports(self):
        out = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "with_sims.py"),
                              "login", "dial", "--", sys.executable, "-c", CHILD],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr[-3000:])
        self.assertIn("child ok", out.stdout)

    def test_ready_file_signals_and_quit(self):
        for name in ("login_service", "dial_server"):
            for how in ("SIGTERM", "SIGINT", "quit"):
                with self.subTest(sim=name, how=how):
                    proc, info, workdir = start(name)
                    try:
                        self.assertEqual(sorted(info), ["control_port", "port"])
                        self.assertTrue(all(isinstance(v, int) and v > 0 for v in info.values()))
                        # only the ready file is left behind, no temporary file
                        self.assertEqual(os.listdir(workdir), ["ready.json"])
                        if how == "quit":
                            out = subprocess.run(
                                [sys.executable, os.path.join(SIM, "simlib.py"),
                                 str(info["control_port"]), "ping", "quit"],
                                capture_output=True, text=True, timeout=30)
                            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                            replies = [json.loads(line) for line in out.stdout.splitlines()]
                            self.assertEqual(replies[0], {"ok": True, "pong": True})
                        else:
                            proc.send_signal(getattr(signal, how))
                        self.assertEqual(proc.wait(timeout=20), 0)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()

    def test_control_client_reports_failure(self):
        proc, info, _ = start("dial_server", "--refuse-logins")
        try:
            out = subprocess.run([sys.executable, os.path.join(SIM, "simlib.py"),
                                  str(info["control_port"]), "status", "send {}"],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 1)      # "send" fails: no client connected
            status = json.loads(out.stdout.splitlines()[0])
            self.assertTrue(status["refuse_logins"])
        finally:
            proc.terminate()
            proc.wait(timeout=20)

    def test_bad_arguments_fail_fast(self):
        for args in (["--mode", "sideways"], ["--port", "notaport"]):
            with self.subTest(args=args):
                out = subprocess.run([sys.executable, os.path.join(SIM, "login_service.py")]
                                     + args, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(out.returncode, 0)


if __name__ == "__main__":
    unittest.main()
