"""What the logs tell an operator: both logs on one clock (local time with its UTC offset, here
under TZ=Asia/Shanghai), a misspelt configuration element named at start, an unresolvable
dial server domain and a voice account that cannot log in each logged once, at Error level,
in words (the voice SDK's reason in its own log's text), not once per retry."""
import datetime
import os
import re
import time
import unittest

from harness import STEP, WINE, E2ECase, wait_until

STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d+)([+-]\d\d:\d\d) ")


def stamp_of(line):
    """The UTC moment (a datetime) and the offset text a log line begins with."""
    m = STAMP.match(line)
    if not m:
        return None, None
    local = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    sign = -1 if m.group(3)[0] == "-" else 1
    hours, minutes = int(m.group(3)[1:3]), int(m.group(3)[4:6])
    return local - sign * datetime.timedelta(hours=hours, minutes=minutes), m.group(3)


class LogOperability(E2ECase):
    def test_voice_login_failure_once_in_words_and_one_clock(self):
        # No voice.conf: every voice login fails with reason 5; a misspelt element beside the
        # real ones; the PC's time zone eight hours east of UTC.
        c = self.client(start=False, voice_conf=False, env={"TZ": "Asia/Shanghai"})
        xml = os.path.join(c.dir, "ZURaziRorodi.xml")
        with open(xml, encoding="utf-8") as f:
            text = f.read()
        with open(xml, "w", encoding="utf-8") as f:
            f.write(text.replace("</root>", "  <BusinesDomains><Domain>x</Domain></BusinesDomains>\n</root>"))
        c.start()
        self.assertEqual(1, c.login())
        voice = "[ZURIModule] CAAS账号不在线: status 0 (offline), reason 5 (no usable voice configuration"
        c.wait_log(voice)
        # Several voice login intervals (1 s each) later: still one line.
        wait_until(lambda: c.log_count("iReason = 5") >= 3, 5 * STEP, "three failed voice logins")
        lines = c.log_lines()
        self.assertEqual(1, sum(voice in l for l in lines), "\n".join(lines[-40:]))
        voice_line = next(l for l in lines if voice in l)
        self.assertIn(" [error] ", voice_line)
        # It carries the SDK's own text of the reason, as its log.txt has it.
        sdk_text = voice_line.split(voice, 1)[1].split("): ", 1)[1]
        with open(os.path.join(c.dir, "log.txt"), encoding="utf-8-sig") as f:
            sdk = f.read()
        self.assertIn("] " + sdk_text + "\n", sdk)
        # The misspelt element is named at start.
        warn = next((l for l in lines if "<BusinesDomains>" in l), "")
        self.assertIn(" [warning] [", warn)
        self.assertIn("unknown element <BusinesDomains> under <root>", warn)
        # One clock: both logs' first lines, written within a second of each other at the
        # start, carry the local time of Shanghai (UTC+8) and say so.
        main_at, main_off = stamp_of(lines[0])
        sdk_at, sdk_off = stamp_of(sdk.splitlines()[0])
        self.assertIsNotNone(main_at, lines[0])
        self.assertIsNotNone(sdk_at, sdk.splitlines()[0])
        self.assertEqual(main_off, sdk_off)
        if not WINE:
            self.assertEqual("+08:00", main_off)
        self.assertLess(abs((main_at - sdk_at).total_seconds()), 5)
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - main_at).total_seconds()), 120)
        self.assertEqual(0, c.exit())

    def test_unresolvable_dial_server_domain_logged_once(self):
        c = self.client(domains=("nosuchhost.invalid",))
        self.assertEqual(1, c.login())
        unresolved = "[CNginxTcpClient] 域名 nosuchhost.invalid 无法解析"
        line = c.wait_log(unresolved)
        self.assertIn(" [error] ", line)
        # Three more connect intervals (1 s each): still one line.
        time.sleep(3.5)
        lines = c.log_lines()
        self.assertEqual(1, sum(unresolved in l for l in lines), "\n".join(lines[-40:]))
        self.assertEqual(0, c.exit())


if __name__ == "__main__":
    unittest.main()
