"""What the SIP end-to-end scenarios share: Kamailio on a free loopback port, an RTP
listener that answers with silence, SIPp runs in one work folder, the client's voice.conf
for the SIP engine, and the figures the scenarios print."""
import math
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import wave

from harness import ACCOUNT, ROOT, STEP, E2ECase

sys.path.insert(0, os.path.join(ROOT, "tests", "sip"))
import sippeers as sp  # noqa: E402

USER = "+" + ACCOUNT["ims"].lstrip("+")


def proc_sample(pid):
    """(resident KiB, CPU seconds) of a process, from /proc."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return rss, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sip_messages(trace):
    """The messages of a SIPp message trace, in order: [(sent, text)], sent True for what
    SIPp sent, False for what it received."""
    out = []
    for block in re.split(r"\n-{5,} [^\n]*\n", "\n" + trace.replace("\r\n", "\n")):
        m = re.match(r"\s*(?:UDP|TCP) message (sent|received)[^\n]*\n+(.*)", block, re.S)
        if m:
            out.append((m.group(1) == "sent", m.group(2).strip()))
    return out


def write_wav(path, seconds, level, hz=440):
    """A mono 16-bit 8 kHz WAV file of a sine tone at level (peak sample value)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"".join(struct.pack("<h", int(level * math.sin(2 * math.pi * hz * i / 8000)))
                               for i in range(int(seconds * 8000))))
    return path


def figure(name, value, unit):
    """One figure line on stderr; bench/sip_figures.py collects them."""
    sys.stderr.write("FIGURE %s = %.3f %s\n" % (name, value, unit))


def sip_time(messages, request):
    """The wall-clock time (seconds since the epoch, local time as SIPp writes it) at which
    SIPp's message trace saw the first request of that method, or None."""
    m = re.search(r"-{5,} (\d{4}-\d\d-\d\d)\s+(\d\d:\d\d:\d\d)\.(\d+)\n[^\n]*\n\s*" + request + " ",
                  messages)
    if not m:
        return None
    t = time.mktime(time.strptime(m.group(1) + " " + m.group(2), "%Y-%m-%d %H:%M:%S"))
    return t + float("0." + m.group(3))


def voice_conf(kam, **extra):
    """The text of a voice.conf for the SIP engine with Kamailio kam as registrar and proxy,
    on 127.0.0.1; extra keys added or replaced."""
    conf = {"engine": "sip", "sip_registrar": "%s:%d" % (kam.host, kam.port),
            "sip_bind": "127.0.0.1", "register_timeout": "3", "reconnect_interval": "1",
            "unregister_timeout": "2"}
    conf.update(extra)
    return "".join("%s = %s\n" % kv for kv in conf.items())


class SipCase(E2ECase):
    """A test with Kamailio (self.kam) and an RTP listener that talks back (self.rtp)."""

    sims_voice = False

    def setUp(self):
        if not (sp.find_program("sipp") and sp.find_program("kamailio")):
            self.skipTest("sipp or kamailio not installed")
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="dcsip-")
        self.addCleanup(self._remove_work)
        self.rtp = sp.RtpEventSink(talk_back=True)
        self.addCleanup(self.rtp.close)
        self.kam = self.start_kamailio()
        self.addCleanup(self.kam.stop)

    def start_kamailio(self):
        """The registrar of the case (a plain one unless a case needs another)."""
        return sp.Kamailio(self.work)

    def _remove_work(self):
        failed = self._outcome is not None and not getattr(self._outcome, "success", True)
        if failed or os.environ.get("DC_SIP_KEEP"):
            sys.stderr.write("SIP work folder kept: %s\n" % self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def voice_conf(self, **extra):
        return voice_conf(self.kam, **extra)

    @staticmethod
    def sdk_log(c):
        """The voice SDK's own log (beside the hwconfig folder)."""
        try:
            with open(os.path.join(c.dir, "log.txt"), encoding="utf-8-sig", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def online(self, **conf):
        """A client with the SIP engine (voice.conf keys conf; env=... for its process),
        logged in, registered and connected to the dial server."""
        env = conf.pop("env", None)
        c = self.client(voice_conf=self.voice_conf(**conf), env=env)
        self.assertEqual(1, c.login())
        self.assertTrue(self.kam.wait_registered(USER, True, STEP), self.kam.log_text()[-3000:])
        login = self.sims.dial_wait(cmd="login")
        self.sims.dial_wait(cmd="tget", since=login["index"])
        return c

    def callout(self, money="10"):
        return self.sims.dial.send_command({"cmd": "callout", "caller": ACCOUNT["display"],
                                            "callee": sp.FAR_NUMBER, "price": "1", "money": money})

    def calloff(self):
        return self.sims.dial.send_command({"cmd": "calloff", "caller": ACCOUNT["display"],
                                            "callee": sp.FAR_NUMBER})

    def sipp(self, scenario, **kwargs):
        s = sp.Sipp(scenario, workdir=self.work, **kwargs)
        self.addCleanup(s.stop)
        return s

    def far_party(self, scenario="far_uas", rtp=None, **kwargs):
        """A SIPp far party for calls to numbers that are no account, its RTP to self.rtp
        (or to the RtpEventSink rtp)."""
        far = self.sipp(scenario, keys={"rtp_port": (rtp or self.rtp).port}, **kwargs)
        self.kam.set_far_party(far.host, far.port)
        return far
