"""The process shell: single instance, command protocol at the window, start-up failures,
ordered shut-down. The cases without @native_only run under Wine as well."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import unittest

from harness import (ACCOUNT, CTL, EMULATOR, MUTEX, SOCKET_NAME, START_TIMEOUT, STEP, WINE,
                     E2ECase, native_only, wait_until)


class Shell(E2ECase):
    def test_second_instance_exits_silently(self):
        c = self.client()
        before = c.log_lines()
        second = c.spawn()
        try:
            self.assertEqual(0, second.wait(START_TIMEOUT))
        finally:
            if second.poll() is None:
                second.kill()
        # The second one logged nothing and the first one still answers.
        self.assertEqual(before, c.log_lines())
        self.assertEqual(0, c.command("logout", "probe", "probe"))
        self.assertIsNone(c.proc.poll())
        if not WINE:
            self.assertEqual("", c.output())

    def test_start_log_line_names_qvdialctls_version(self):
        r = subprocess.run(EMULATOR + [CTL, "--version"], capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(0, r.returncode, r.stderr)
        version = r.stdout.decode("utf-8", "replace").strip()
        self.assertRegex(version, r"^\d+\.\d+")
        c = self.client()
        line = c.wait_log("ZURaziRorodi version ")
        self.assertTrue(line.endswith("] ZURaziRorodi version " + version), line)
        self.assertIn("[info]", line)
        self.assertEqual(1, c.log_count("ZURaziRorodi version "))

    def test_unknown_command_code_is_refused_with_an_error_line(self):
        c = self.client()
        for code in ("3", "0", "0x7fffffff"):
            with self.subTest(code=code):
                n = c.log_count("无法识别的命令")
                self.assertEqual(0, c.command("raw", code, "agent1#secret1"))
                line = c.wait_log("无法识别的命令", count=n + 1)
                self.assertIn("[error]", line)
        self.assertEqual([], self.sims.login.records(), "an unknown command reached the login service")

    def test_exit_shuts_down_in_order(self):
        c = self.client()
        self.assertEqual(0, c.exit())
        self.assert_log_order(c, "Initialize NginxComm Module.", "Initialize RCS Module.",
                              "MainModule 初始化成功", "Uninitialize RCS Module.",
                              "Uninitialize NginxComm Module.", "程序正常退出")
        self.assertEqual(1, c.log_count("程序正常退出"))
        if not WINE:
            self.assertFalse(os.path.exists(os.path.join(c.run_dir, SOCKET_NAME)))
        # Nobody answers any more.
        rc, _ = c.ctl("logout", "probe", "probe")
        self.assertEqual(2, rc)

    @native_only()
    def test_exit_while_working_and_in_a_call(self):
        c = self.client()
        self.logged_in(c)
        self.sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"],
                                     "callee": "13900000000", "price": "1", "money": "10"})
        self.sims.dial_wait(cmd="session_start")
        self.assertEqual(0, c.exit())
        self.assert_log_order(c, "Uninitialize RCS Module.", "Uninitialize NginxComm Module.",
                              "程序正常退出")

    @native_only()
    def test_signals_destroy_the_window(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                c = self.client()
                c.proc.send_signal(signum)
                self.assertEqual(0, c.wait_exit())
                self.assert_log_order(c, "Uninitialize RCS Module.", "程序正常退出")
                self.assertFalse(os.path.exists(os.path.join(c.run_dir, SOCKET_NAME)))

    @native_only()
    def test_payloads(self):
        """Payload splitting as the login service sees it, and the 200-byte limit."""
        c = self.client()
        rows = [
            # payload (qvdialctl escapes), result, body at the login service or None
            ("x" * 200, 0, None),
            ("y" * 4000, 0, None),
            ("##ghost###wrong#extra", 1, "callid=ghost&callsecret=wrong"),
            ("solo", 1, "callid=solo&callsecret="),
            ("", 1, "callid=&callsecret="),
            ("ghost#pw\\x00agent1#secret1", 1, "callid=ghost&callsecret=pw"),
            ("a" * 100 + "#" + "b" * 98, 1, "callid=" + "a" * 100 + "&callsecret=" + "b" * 98),
        ]
        for payload, result, body in rows:
            with self.subTest(payload=payload[:30]):
                seen = len(self.sims.login.records())
                errors = c.log_count("命令数据过长")
                failures = c.log_count("登录响应失败")
                self.assertEqual(result, c.command("raw", "1", payload))
                if body is None:
                    line = c.wait_log("命令数据过长", count=errors + 1)
                    self.assertIn("[error]", line)
                    self.assertEqual(seen, len(self.sims.login.records()))
                    continue
                rec = self.sims.login.wait_requests(1, since=seen, timeout=STEP)
                self.assertIsNotNone(rec, "no HTTP login")
                self.assertEqual(body, rec["body"])
                # The login service refuses these; the client is idle again afterwards.
                c.wait_log("登录响应失败", count=failures + 1)
        self.assertNotIn("secret1", c.log())

    @native_only()
    def test_login_refused_while_logged_in_and_foreign_logout_ignored(self):
        c = self.client()
        login = self.logged_in(c)
        self.assertEqual(0, c.login())
        self.assertIn("[info]", c.wait_log("多个客户端登录"))
        self.assertEqual(0, c.login("agent2", "secret2"))
        # A logout naming another call id is posted but changes nothing.
        self.assertEqual(1, c.logout("agent9", "whatever"))
        n = len(self.sims.dial.records())
        self.sims.dial_wait(cmd="tget", since=n, n=2)
        cmds = [r["cmd"] for r in self.sims.dial.records()]
        self.assertNotIn("quit", cmds)
        self.assertEqual(1, cmds.count("login"))
        self.assertNotIn("UNREGISTER", " ".join(self.sims.voice_events()))
        self.assertEqual(1, len(self.sims.login.records()))
        # The real logout still works.
        self.assertEqual(1, c.logout())
        quit_req = self.sims.dial_wait(cmd="quit")
        self.assertEqual(login["login_uuid"], quit_req["login_uuid"])

    def test_login_secret_from_stdin_or_environment(self):
        """The secret reaches the login service from standard input ('-') or from
        QVDIALCTL_SECRET; on the command line it still works but warns; no secret at all is a
        usage error that sends nothing."""
        c = self.client()
        rows = [
            # args after "login", stdin, QVDIALCTL_SECRET, exit status, body or None, warned
            (["ghost", "-"], b"from-stdin\n", None, 0, "callid=ghost&callsecret=from-stdin", False),
            (["ghost", "-"], b"crlf-line\r\nsecond\n", "env-ignored", 0, "callid=ghost&callsecret=crlf-line", False),
            (["ghost"], b"", "from-env", 0, "callid=ghost&callsecret=from-env", False),
            (["ghost", "on-argv"], b"", "env-ignored", 0, "callid=ghost&callsecret=on-argv", True),
            (["ghost", "-"], b"", "env-ignored", 1, None, False),
            (["ghost"], b"", None, 1, None, False),
            (["ghost"], b"", "", 1, None, False),
        ]
        if WINE:
            rows = rows[1:3] + rows[4:5]  # a process start under Wine is slow
        for args, stdin, env_secret, status, body, warned in rows:
            with self.subTest(args=args, stdin=stdin, env=env_secret):
                env = dict(c.env)
                env.pop("QVDIALCTL_SECRET", None)
                if env_secret is not None:
                    env["QVDIALCTL_SECRET"] = env_secret
                seen = len(self.sims.login.records())
                failures = c.log_count("登录响应失败")
                r = subprocess.run(EMULATOR + [CTL, "login"] + args, env=env, input=stdin,
                                   capture_output=True, timeout=60)
                err = r.stderr.decode("utf-8", "replace")
                self.assertEqual(status, r.returncode, err)
                self.assertEqual(warned, "warning" in err, err)
                if body is None:
                    self.assertIn("secret", err)
                    self.assertEqual(b"", r.stdout)
                    self.assertEqual(seen, len(self.sims.login.records()))
                    continue
                self.assertEqual(b"1", r.stdout.strip())
                rec = self.sims.login.wait_requests(1, since=seen, timeout=STEP)
                self.assertIsNotNone(rec, "no HTTP login")
                self.assertEqual(body, rec["body"])
                c.wait_log("登录响应失败", count=failures + 1)

    @native_only()
    def test_logout_while_idle_is_silent(self):
        c = self.client()
        before = c.log_lines()
        self.assertEqual(0, c.logout())
        self.assertEqual(0, c.command("raw", "2", ""))
        self.assertEqual(before, c.log_lines())

    def test_missing_configuration_file_stops_start_up(self):
        c = self.client(start=False, config=False)
        c.start(wait=False)
        self.assertEqual(2, c.wait_exit())
        line = c.wait_log("加载配置文件")
        self.assertIn("[error]", line)
        if WINE:
            # The full path in Windows form, e.g. Z:\tmp\<folder>\ZURaziRorodi.xml
            self.assertRegex(line, r"加载配置文件[A-Za-z]:\\.*\\%s\\ZURaziRorodi\.xml失败$"
                             % re.escape(os.path.basename(c.dir)))
        else:
            path = os.path.join(os.path.realpath(c.dir), "ZURaziRorodi.xml")
            self.assertTrue(line.endswith("加载配置文件" + path + "失败"), line)
            self.assertEqual("ZURaziRorodi: cannot load %s: the file does not exist\n" % path, c.output())
        # The version comes first: it is there also when the start fails.
        self.assert_log_order(c, "ZURaziRorodi version ", "加载配置文件", "配置文件无法使用: the file does not exist",
                              "MainModule 初始化失败")
        self.assertEqual(0, c.log_count("Initialize NginxComm Module."))
        if not WINE:
            self.assertFalse(os.path.exists(os.path.join(c.run_dir, SOCKET_NAME)))
        self.assertEqual(2, c.ctl("exit")[0])

    def test_unusable_configuration_files_stop_start_up_with_their_reason(self):
        """Each way a ZURaziRorodi.xml can be unusable: exit status 2, and the reason on
        stderr (natively) and in the log; never a start on defaults."""
        cases = [
            ("empty", "", "the file is empty"),
            ("not_xml", "BusinessPort=11111\n", "not well-formed XML (line 1"),
            ("truncated", "<root><LoginUrl>http://x</root>", "not well-formed XML"),
            ("wrong_root", "<config><BusinessPort>1</BusinessPort></config>",
             "the top-level element is <config>, not <root>"),
        ]
        if WINE:
            cases = cases[2:]  # a process start under Wine is slow: two of them there
        for name, text, why in cases:
            with self.subTest(name):
                c = self.client(start=False, config=False)
                with open(os.path.join(c.dir, "ZURaziRorodi.xml"), "w") as f:
                    f.write(text)
                c.start(wait=False)
                self.assertEqual(2, c.wait_exit())
                self.assertIn("[error]", c.wait_log("配置文件无法使用: " + why))
                c.wait_log("MainModule 初始化失败")
                self.assertEqual(0, c.log_count("Initialize NginxComm Module."))
                if not WINE:
                    self.assertRegex(c.output(), r"^ZURaziRorodi: cannot load /.*/ZURaziRorodi\.xml: %s"
                                     % re.escape(why))

    def test_version_and_help_answer_without_starting(self):
        """Answered on stdout with status 0: no log file, no instance guard, so a running
        client is not disturbed and a second one answers too."""
        c = self.client()
        r = subprocess.run(EMULATOR + [CTL, "--version"], capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        version = r.stdout.decode().strip()
        for args, expect in ((["--version"], "ZURaziRorodi " + version + "\n"),
                             (["--help"], "usage: ZURaziRorodi [--version | --help]\n"),
                             (["-h", "--version"], "usage: ZURaziRorodi")):
            with self.subTest(args=args):
                before = c.log_lines()
                r = subprocess.run(EMULATOR + [c.exe] + args, env=c.client_env, capture_output=True,
                                   timeout=60, stdin=subprocess.DEVNULL, cwd=c.dir)
                self.assertEqual(0, r.returncode, r.stderr)
                out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
                self.assertTrue(out.startswith(expect), out)
                self.assertEqual(before, c.log_lines())
        self.assertEqual(0, c.command("logout", "probe", "probe"))
        self.assertIsNone(c.proc.poll())
        # In a folder of its own, with nothing running: still no log and nothing started.
        d = self.client(start=False, config=False, logger_config=False)
        r = subprocess.run(EMULATOR + [d.exe, "--help"], env=d.client_env, capture_output=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(0, r.returncode)
        self.assertIn("Exit codes:", r.stdout.decode())
        self.assertFalse(os.path.exists(os.path.join(d.dir, "log")))
        self.assertFalse(os.path.exists(os.path.join(d.dir, "ZURaziRorodi.log")))
        if not WINE:
            self.assertEqual([], os.listdir(d.run_dir))

    @native_only()
    def test_runtime_folder_that_is_not_private_is_refused(self):
        c = self.client(start=False)
        os.chmod(c.run_dir, 0o755)
        c.start(wait=False)
        self.assertEqual(1, c.wait_exit())
        self.assertIn("0700", c.output())
        self.assertFalse(os.path.exists(os.path.join(c.run_dir, SOCKET_NAME)))
        self.assertFalse(os.path.exists(os.path.join(c.run_dir, MUTEX + ".lock")))

    @native_only()
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to act as another user")
    def test_peer_of_another_user_is_refused(self):
        c = self.client()
        sock_path = os.path.join(c.run_dir, SOCKET_NAME)
        # Loosen the folders so that another user can reach the socket at all.
        os.chmod(c.dir, 0o711)
        os.chmod(c.run_dir, 0o711)
        os.chmod(sock_path, 0o777)
        payload = b"agent1#secret1"
        frame = struct.pack("<III", 1, 1, len(payload)) + payload
        # Whatever the peer manages to send, it gets no result: EOF, a reset or a broken pipe.
        probe = ("import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX)\ns.settimeout(10)\ns.connect(sys.argv[1])\n"
                 "try:\n    s.sendall(bytes.fromhex(sys.argv[2]))\n    print(len(s.recv(16)))\n"
                 "except (ConnectionResetError, BrokenPipeError):\n    print(0)\n")
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        r = subprocess.run([python, "-c", probe, sock_path, frame.hex()],
                           preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)),
                           capture_output=True, timeout=30)
        self.assertEqual(b"0", r.stdout.strip(), r.stderr)
        self.assertIn("[error]", c.wait_log("命令连接来自其他用户, 已拒绝, uid = 65534"))
        self.assertEqual([], self.sims.login.records())

    @native_only()
    def test_oversized_frame_on_the_socket_is_refused(self):
        """The command socket itself bounds what a peer may announce."""
        c = self.client()
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(os.path.join(c.run_dir, SOCKET_NAME))
            s.sendall(struct.pack("<III", 1, 1, 0x7FFFFFFF))
            answer = s.recv(4)
        self.assertEqual(0, struct.unpack("<i", answer)[0])
        c.wait_log("命令数据过长")
        self.assertEqual(0, c.command("logout", "probe", "probe"))


if __name__ == "__main__":
    unittest.main()
