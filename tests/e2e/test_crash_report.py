"""Crash reports: the test build's twin of the client (ZURaziRorodiCrashTest) crashes on
purpose after a complete start; the log then names what happened (Linux: the signal and a
backtrace; Windows: the exception and a minidump in the log folder, which must be one).
The product program itself cannot be made to crash that way. Runs under Wine as well."""
import os
import re
import shutil
import signal
import tempfile
import unittest

from harness import CLIENT, WINE, E2ECase

CRASH_CLIENT = os.environ.get("DC_E2E_CRASH_CLIENT", "")


@unittest.skipUnless(CRASH_CLIENT, "DC_E2E_CRASH_CLIENT not set (a build without tests)")
class CrashReport(E2ECase):
    def crashed_client(self, how):
        """A client folder whose program is the crash twin, started with DC_CRASH_TEST=how;
        returns the client once its process has ended, and its exit status."""
        folder = tempfile.mkdtemp(prefix="dce2e-")
        shutil.copy2(CRASH_CLIENT, os.path.join(folder, os.path.basename(CLIENT)))
        c = self.client(start=False, folder=folder, env={"DC_CRASH_TEST": how})
        c.start(wait=False)
        return c, c.wait_exit()

    def test_a_crash_leaves_its_report_in_the_log(self):
        if WINE:
            # (how, exception code): an access violation, and std::terminate raising its own.
            cases = [("segv", "C0000005"), ("abort", "E0000001")]
        else:
            cases = [("segv", signal.SIGSEGV), ("abort", signal.SIGABRT)]
        for how, what in cases:
            with self.subTest(how=how):
                c, status = self.crashed_client(how)
                self.assertNotEqual(0, status)
                line = c.wait_log("程序崩溃")
                self.assertIn("[critical]", line)
                # It comes after a complete start, as its own line.
                c.wait_log("MainModule 初始化成功")
                self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d \[critical\] \[\d+\] 程序崩溃")
                if WINE:
                    m = re.search(r"程序崩溃: exception 0x%s at 0x[0-9A-F]{8,}, program loaded at "
                                  r"0x[0-9A-F]{8,}, minidump (.+)$" % what, line)
                    self.assertIsNotNone(m, line)
                    name = m.group(1).replace("\\", "/").rsplit("/", 1)[-1]
                    self.assertRegex(name, r"^ZURaziRorodi-crash-\d{8}-\d{6}-\d+\.dmp$")
                    dump = os.path.join(c.dir, "log", name)
                    self.assertTrue(os.path.exists(dump), "%s not in the log folder: %s"
                                    % (name, os.listdir(os.path.join(c.dir, "log"))))
                    with open(dump, "rb") as f:
                        self.assertEqual(b"MDMP", f.read(4), "not a minidump")
                else:
                    self.assertEqual(-what, status)
                    self.assertIn("程序崩溃: signal %d (%s)" % (what, what.name), line)
                    lines = c.log_lines()
                    i = next(k for k, text in enumerate(lines) if "程序崩溃" in text)
                    end = lines.index("(end of backtrace)", i)
                    frames = lines[i + 1:end]
                    self.assertGreater(len(frames), 2, lines[i:])
                    # The program's own frames, with addresses that addr2line can read.
                    self.assertTrue(any(re.search(r"ZURaziRorodi\((main)?\+0x[0-9a-f]+\)", f)
                                        for f in frames), frames)

    def test_the_product_program_cannot_be_made_to_crash(self):
        c = self.client(env={"DC_CRASH_TEST": "segv"})
        self.assertEqual(0, c.command("logout", "probe", "probe"))
        self.assertIsNone(c.proc.poll())
        self.assertEqual(0, c.log_count("程序崩溃"))
        self.assertEqual(0, c.exit())


if __name__ == "__main__":
    unittest.main()
