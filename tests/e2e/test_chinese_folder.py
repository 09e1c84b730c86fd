"""The short working day (login, voice online, a callout, logout, exit) of a client installed
in a folder whose path has Chinese characters and a blank: .../用户/张三/拨号 客户端/.
Natively the folder names are UTF-8 bytes. Under Wine it runs twice: from the same kind of
Unix folder, which the Windows program sees as Z:\\tmp\\dce2e-...\\用户\\张三\\拨号 客户端\\,
and from inside the Wine prefix's drive_c, C:\\dce2e-...\\用户\\张三\\拨号 客户端\\. The client
must find its configuration there, write its logs there, and the logs must read back as
UTF-8 (with a byte-order mark at the start of each file on Windows only)."""
import os
import shutil
import tempfile
import unittest

from harness import ACCOUNT, WINE, E2ECase

CALLEE = "13900000000"
BOM = b"\xef\xbb\xbf"


class ChineseFolder(E2ECase):
    def chinese_folder(self, under=None):
        base = tempfile.mkdtemp(prefix="dce2e-", dir=under)
        folder = os.path.join(base, "用户", "张三", "拨号 客户端")
        os.makedirs(folder)
        # Runs after the client's own clean-up, which keeps the folder when the test failed.
        self.addCleanup(lambda: os.path.exists(folder) or shutil.rmtree(base, ignore_errors=True))
        return folder

    def test_short_working_day_from_a_chinese_folder(self):
        self.short_working_day(self.chinese_folder(), drive="Z:")

    @unittest.skipUnless(WINE and os.environ.get("WINEPREFIX"), "a Wine prefix's drive_c only")
    def test_short_working_day_from_a_chinese_folder_on_drive_c(self):
        self.short_working_day(self.chinese_folder(os.path.join(os.environ["WINEPREFIX"], "drive_c")),
                               drive="C:")

    def short_working_day(self, folder, drive):
        """drive: the drive the Windows program sees the folder on (under Wine)."""
        sims = self.sims
        c = self.client(folder=folder)
        self.assertEqual(folder, os.path.dirname(c.exe))

        self.assertEqual(1, c.login())
        sims.voice_wait("REGISTER +" + ACCOUNT["ims"])
        c.wait_log("iNewStatus = 1, iReason = 0")
        login = sims.dial_wait(cmd="login")
        c.wait_log("[CNginxCommModule] 收到login响应")

        sims.voice_cmd("rule %s hangup 30" % CALLEE)
        sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"], "callee": CALLEE,
                                "price": "0.5", "money": "10"})
        start = sims.dial_wait(cmd="session_start")["json"]
        ref = sims.voice_wait("CONNECTED o").split()[1]
        sims.voice_cmd("hangup " + ref)
        end = sims.dial_wait(cmd="session_end")["json"]
        self.assertEqual(start["session_id"], end["session_id"])

        self.assertEqual(1, c.logout())
        quit_req = sims.dial_wait(cmd="quit")
        self.assertEqual(login["login_uuid"], quit_req["login_uuid"])
        self.assertEqual(0, c.exit())
        c.wait_log("程序正常退出")

        # The main log, read as bytes: one BOM at the start on Windows, none natively; the
        # rest strict UTF-8 with the Chinese lines intact.
        with open(c.log_path, "rb") as f:
            raw = f.read()
        self.assertEqual(WINE, raw.startswith(BOM), raw[:40])
        body = raw[len(BOM):] if WINE else raw
        self.assertNotIn(BOM, body)
        text = body.decode("utf-8")  # strict: a wrongly encoded line fails here
        for line in ("MainModule 初始化成功", "[CNginxCommModule] 收到login响应",
                     "发送会话开始请求", "程序正常退出"):
            self.assertIn(line, text)
        self.assertNotIn("加载配置文件", text)

        # The voice SDK's log.txt beside the program, with the same header rule.
        with open(os.path.join(folder, "log.txt"), "rb") as f:
            sdk = f.read()
        self.assertEqual(WINE, sdk.startswith(BOM), sdk[:40])
        self.assertIn("starting, configuration folder " + (drive if WINE else "/"), sdk.decode("utf-8"))


if __name__ == "__main__":
    unittest.main()
