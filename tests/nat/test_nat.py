"""The agent behind a home NAT (tests/nat/natlab.py): reachable after an idle spell longer
than the NAT's time-out, across a change of its local or its public address, across a
registrar outage (the registrar keeps its locations, or loses them), and after a crash
during a call; each with SIP over UDP and over TCP.

The client runs in the agent's namespace with its voice.conf's keepalive_interval under
the routers' NAT time-out; Kamailio (tests/sip/kamailio.cfg with WITH_NAT), SIPp, an RTP
peer that latches onto where the media come from, the login service and the dial server
run in the provider's namespace. A scenario fails with what it saw; figures go to stderr
as FIGURE lines.

Environment: DC_NAT_TIMEOUT (the routers' UDP and TCP mapping time-out, s, default 10),
DC_NAT_OUTAGE (how long the registrar is down, s, default 20), DC_NAT_PENDING=run (run
the scenarios of PENDING too, to see how far a feature in the making has come),
DC_SIP_KEEP=1 (keep the work folder: Kamailio's log, SIPp's traces, the client's folder).
"""
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("DC_E2E_ROOT") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
from harness import ACCOUNT, CLIENT, CTL, STEP, Client, Sims, wait_until  # noqa: E402
from sip_case import USER, SipCase, figure, sp  # noqa: E402

# Scenarios that wait for a feature of the client (scenario: the reason). They are
# skipped with that reason; remove a line when its feature lands.
PENDING = {}
RUN_PENDING = os.environ.get("DC_NAT_PENDING") == "run"

NAT_TIMEOUT = int(os.environ.get("DC_NAT_TIMEOUT", "10"))
OUTAGE = int(os.environ.get("DC_NAT_OUTAGE", "20"))
KEEPALIVE = max(1, NAT_TIMEOUT // 2)   # the client's keepalive_interval here
REACH = 30           # reachable again within this long after an idle spell or a move
RETRY_MAX = 30       # the client's longest wait between two registration attempts (default)
CALLER = "13700000001"
DISPLAY = ACCOUNT["display"]
LOST_STATUS = re.compile(r"iOldStatus = 1, iNewStatus = (\d+)")

_UNAVAILABLE = []


def lab_unavailable():
    """Why the lab cannot run here, or None (asked once per process)."""
    if not _UNAVAILABLE:
        why = natlab.unavailable()
        if not why and not (sp.find_program("sipp") and sp.find_program("kamailio")):
            why = "sipp or kamailio not installed"
        if not why and not (CLIENT and CTL):
            why = "DC_E2E_CLIENT / DC_E2E_CTL not set and no build found"
        _UNAVAILABLE.append(why)
    return _UNAVAILABLE[0]


def wav_peak(path):
    with wave.open(path, "rb") as w:
        data = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
    return max((abs(s) for s in samples), default=0)


def scenario(*transports):
    """Makes test_<name>_<transport> of a method _<name>(self, transport) for each
    transport, skipped when PENDING names it."""
    def mark(method):
        method.transports = transports
        return method
    return mark


SCENARIOS = set()


class NatCaseMeta(type):
    def __new__(mcs, name, bases, ns):
        for attr, method in list(ns.items()):
            for transport in getattr(method, "transports", ()):
                sid = "%s_%s" % (attr.lstrip("_"), transport)
                SCENARIOS.add(sid)

                def test(self, _m=method, _t=transport):
                    _m(self, _t)
                test.__name__ = "test_" + sid
                test.__doc__ = method.__doc__
                if sid in PENDING and not RUN_PENDING:
                    test = unittest.skip(PENDING[sid])(test)
                ns["test_" + sid] = test
        return super().__new__(mcs, name, bases, ns)


class NatCase(unittest.TestCase, metaclass=NatCaseMeta):
    """A fresh lab for each test: the network, the provider's side, and clients."""

    def setUp(self):
        why = lab_unavailable()
        if why:
            # CTest counts a run that prints this as skipped (tests/nat/CMakeLists.txt).
            self.skipTest("NAT lab unavailable: " + why)
        self.lab = natlab.Lab(nat_timeout=NAT_TIMEOUT)
        self.addCleanup(self.lab.close)
        self.work = tempfile.mkdtemp(prefix="dcnat-")
        self.addCleanup(self._remove_work)
        self.kam = None
        self._missed = []
        with self.lab.provider.entered():
            self.sims = Sims(start_voice=False, host=natlab.PROVIDER)
            self.addCleanup(self.sims.stop)
            self.kam = sp.Kamailio(self.work, host=natlab.PROVIDER, defines=["WITH_NAT"])
        self.addCleanup(lambda: self.kam and self.kam.stop())

    def _failed(self):
        return self._outcome is not None and not getattr(self._outcome, "success", True)

    def _remove_work(self):
        if self._failed() or os.environ.get("DC_SIP_KEEP"):
            sys.stderr.write("NAT lab work folder kept: %s\n" % self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def figure(self, name, value, unit="s"):
        figure("nat_%s" % name, value, unit)

    def check(self, fn, *args, **kwargs):
        """One goal of a scenario that has several: a miss is noted and the scenario goes
        on, so that its failure names every goal missed (verdict())."""
        try:
            return fn(*args, **kwargs)
        except AssertionError as e:
            self._missed.append(str(e)[:600])
            return None

    def verdict(self):
        if self._missed:
            self.fail("%d goal(s) missed:\n- %s" % (len(self._missed), "\n- ".join(self._missed)))

    # ---- the provider's side -------------------------------------------------------------

    def media(self, **kwargs):
        """An RTP peer in the provider's network that answers where the media come from."""
        with self.lab.provider.entered():
            sink = sp.RtpEventSink(host=natlab.PROVIDER, talk_back=True, **kwargs)
        self.addCleanup(sink.close)
        return sink

    def sipp(self, scenario_name, **kwargs):
        with self.lab.provider.entered():
            s = sp.Sipp(scenario_name, workdir=self.work, host=natlab.PROVIDER, **kwargs)
        self.addCleanup(s.stop)
        return s

    def far_party(self, sink, **variables):
        far = self.sipp("far_uas", keys={"rtp_port": sink.port}, variables=variables, timeout=120)
        self.kam.set_far_party(far.host, far.port)
        return far

    def restart_registrar(self, port):
        with self.lab.provider.entered():
            self.kam = sp.Kamailio(self.work, host=natlab.PROVIDER, port=port, defines=["WITH_NAT"])

    def received_hosts(self):
        """The hosts the registrar saw the agent's REGISTERs come from, one per contact."""
        hosts = []
        for received in self.kam.received(USER).values():
            m = re.match(r"sips?:([^:;>]+)", received or "")
            hosts.append(m.group(1) if m else None)
        return hosts

    # ---- the agent's side ----------------------------------------------------------------

    def voice_conf(self, transport, bind, **extra):
        conf = {"engine": "sip", "sip_registrar": "%s:%d" % (natlab.PROVIDER, self.kam.port),
                "sip_transport": transport, "sip_bind": bind, "register_timeout": "3",
                "reconnect_interval": "1", "unregister_timeout": "2",
                "keepalive_interval": str(KEEPALIVE)}
        conf.update(extra)
        return "".join("%s = %s\n" % kv for kv in conf.items())

    def client(self, transport, bind=natlab.AGENT_HOME, **conf):
        c = Client(self.sims, voice_conf=self.voice_conf(transport, bind, **conf),
                   domains=(natlab.PROVIDER,), folder=tempfile.mkdtemp(prefix="client-", dir=self.work))
        self.addCleanup(self._cleanup_client, c)
        self.launch(c)
        return c

    def launch(self, c):
        with self.lab.agent.entered():
            c.start(wait=False)
        c.wait_ready()

    def _cleanup_client(self, c):
        c.kill()
        report = c.sanitizer_report()
        if self._failed():
            sys.stderr.write("client log tail:\n%s\n" % "\n".join(c.log_lines()[-40:]))
        if report:
            self.fail("the client reported a sanitizer finding:\n" + report)

    def online(self, transport, **kwargs):
        """A client logged in, registered through the home NAT and connected to the dial
        server; returns it."""
        c = self.client(transport, **kwargs)
        since = len(self.sims.dial.records())
        self.assertEqual(1, c.login())
        if not self.kam.wait_registered(USER, True, STEP):
            self.fail("not registered through the NAT; the voice SDK's log ends:\n%s\nregistrar:\n%s"
                      % (self.sdk_log(c)[-1500:], "\n".join(self.kam.log_lines()[-10:])))
        login = self.sims.dial_wait(cmd="login", since=since)
        self.sims.dial_wait(cmd="tget", since=login["index"])
        return c

    sdk_log = staticmethod(SipCase.sdk_log)

    def lost_reports(self, c):
        """The statuses the client reported leaving online for, in order."""
        return [int(m.group(1)) for m in map(LOST_STATUS.search, c.log_lines()) if m and m.group(1) != "1"]

    # ---- calls ---------------------------------------------------------------------------

    def reach(self, within, what):
        """Rings the agent from the provider's side until a call is reported (callin),
        for at most `within` seconds; answers it (callon), lets the caller talk and hang
        up and checks that the dial server saw it start and end. Returns the seconds until
        the call that got through was placed."""
        start = time.monotonic()
        deadline = start + within
        attempts = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("%s: the agent was not reachable within %d s (%d calls tried: %s); "
                          "registrar: %s\nlast SIP log:\n%s\nhome router's mappings:\n%s"
                          % (what, within, len(attempts), attempts, self.kam.registered(),
                             "\n".join(self.kam.log_lines()[-12:]), self.lab.mappings()))
            since = len(self.sims.dial.records())
            placed = time.monotonic()
            sink = self.media()
            caller = self.sipp("caller_uac", remote=(self.kam.host, self.kam.port), service=USER,
                               keys={"caller": CALLER, "rtp_port": sink.port},
                               variables={"talk_ms": 2000}, timeout=int(20 + STEP))
            rec = None
            while rec is None and caller.wait(0) is None and time.monotonic() < deadline + 1:
                rec = self.sims.dial.wait_for(cmd="callin", since=since, timeout=0.2)
            if rec is None:
                caller.stop()
                attempts.append(self._call_outcome(caller))
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
                continue
            self.sims.dial.send_command({"cmd": "callon", "caller": CALLER, "callee": DISPLAY,
                                         "price": "1", "money": "5"})
            started = self.sims.dial_wait(cmd="session_start", since=since)
            self.assertGreaterEqual(sink.wait_packets(10, STEP), 10, "%s: no RTP from the agent" % what)
            self.sims.dial_wait(cmd="session_end", since=started["index"])
            self.assertEqual(0, caller.wait(STEP), caller.report())
            return placed - start

    @staticmethod
    def _call_outcome(caller):
        m = re.findall(r"SIP/2\.0 (\d{3}) ", caller.messages())
        finals = [code for code in m if code >= "200"]
        return finals[-1] if finals else "no answer"

    def callout(self, far_hangup_ms=0):
        """An outgoing call to the far party, answered; returns (far party, its RTP peer,
        session_start record)."""
        sink = self.media(talk_payload=sp.pcmu_tone())
        far = self.far_party(sink, hangup_ms=far_hangup_ms)
        since = len(self.sims.dial.records())
        self.sims.dial.send_command({"cmd": "callout", "caller": DISPLAY, "callee": sp.FAR_NUMBER,
                                     "price": "1", "money": "10"})
        start = self.sims.dial_wait(cmd="session_start", since=since)
        self.assertGreaterEqual(sink.wait_packets(10, STEP), 10, "no RTP from the agent")
        return far, sink, start

    def session_end(self, start, timeout, what):
        """The session_end of the session that start (a session_start record) began."""
        sid = start["json"]["session_id"]

        def found():
            return next((r for r in self.sims.dial.records(start["index"])
                         if r["cmd"] == "session_end" and (r["json"] or {}).get("session_id") == sid), None)
        deadline = time.monotonic() + timeout
        while True:
            rec = found()
            if rec is not None:
                return rec
            if time.monotonic() >= deadline:
                self.fail("%s: the dial server got no session_end of session %s within %.0f s"
                          % (what, sid, timeout))
            time.sleep(0.05)


class Reach(NatCase):
    """Registered behind the NAT; idle longer than the NAT keeps a mapping."""

    @scenario("udp", "tcp")
    def _registered(self, transport):
        """The registrar stores the NAT's public side; calls both ways pass it, with media
        both ways, and the far end's BYE and OPTIONS reach the agent."""
        rec_dir = os.path.join(self.work, "rec")
        os.makedirs(rec_dir)
        c = self.online(transport, record_dir=rec_dir)
        self.assertEqual([natlab.HOME_PUBLIC], self.received_hosts(), self.kam.registered())
        self.figure("reach_after_register_" + transport, self.reach(STEP, "right after registering"))
        ping = self.sipp("options_uac", remote=(self.kam.host, self.kam.port), service=USER, timeout=10)
        self.assertEqual(0, ping.wait(STEP), ping.report())
        # An outgoing call that the far end hangs up: its BYE crosses the NAT.
        far, sink, start = self.callout(far_hangup_ms=3000)
        self.assertEqual({natlab.HOME_PUBLIC}, {src[0] for src in sink.sources()})
        self.session_end(start, STEP, "the far end's BYE")
        self.assertEqual(0, far.wait(STEP), far.report())
        files = wait_until(lambda: [os.path.join(rec_dir, f) for f in os.listdir(rec_dir)
                                    if f.endswith(".wav") and os.path.getsize(os.path.join(rec_dir, f)) > 8000] or None,
                           STEP, "the call's recording")
        self.assertGreater(max(wav_peak(f) for f in files), 2000,
                           "the far end's tone did not come back through the NAT")
        self.assertEqual([], self.lost_reports(c))

    @scenario("udp", "tcp")
    def _idle(self, transport):
        """Idle for twice the NAT's time-out, then a call: the keep-alive has kept the
        mapping (or made a new one and re-registered)."""
        c = self.online(transport)
        time.sleep(2 * NAT_TIMEOUT)
        self.figure("reach_after_idle_" + transport,
                    self.reach(REACH, "after %d s idle" % (2 * NAT_TIMEOUT)))
        self.assertEqual([], self.lost_reports(c))


class Move(NatCase):
    """The PC's network changes while it is registered or in a call."""

    @scenario("udp", "tcp")
    def _local_change_registered(self, transport):
        """From the home network to the hotspot: a new local and public address; the
        client registers from there on its own and can be called."""
        self.online(transport, bind="auto")
        self.lab.move_to_hotspot()
        moved = time.monotonic()
        wait_until(lambda: natlab.HOTSPOT_PUBLIC in self.received_hosts(), REACH,
                   "a registration through the hotspot")
        self.figure("registered_after_move_" + transport, time.monotonic() - moved)
        self.reach(max(1, REACH - (time.monotonic() - moved)), "after the move to the hotspot")

    @scenario("udp", "tcp")
    def _local_change_call(self, transport):
        """The move during a call: the call moves (its media come from the hotspot) or
        ends with a session_end; either way the agent can be called again."""
        self.online(transport, bind="auto")
        far, sink, start = self.callout()
        self.lab.move_to_hotspot()
        moved = time.monotonic()

        def outcome():
            if any(src[0] == natlab.HOTSPOT_PUBLIC for src in sink.sources()):
                return "moved"
            if self.sims.dial.wait_for(cmd="session_end", since=start["index"], timeout=0):
                return "ended"
            return None
        how = wait_until(outcome, REACH + 10, "the call moved to the hotspot or ended")
        self.figure("call_%s_after_move_%s" % (how, transport), time.monotonic() - moved)
        if how == "moved":
            self.sims.dial.send_command({"cmd": "calloff", "caller": DISPLAY, "callee": sp.FAR_NUMBER})
            self.session_end(start, STEP, "calloff of the moved call")
        self.reach(max(1, REACH - (time.monotonic() - moved)) + 10, "after the move during a call")

    @scenario("udp", "tcp")
    def _public_change_call(self, transport):
        """The home router's public address changes during a call (the PC's own address
        stays): the far end's BYE still reaches the agent, and it can be called again
        within the goal."""
        self.online(transport)
        hangup_after = KEEPALIVE + 12
        far, sink, start = self.callout(far_hangup_ms=(hangup_after + 3) * 1000)
        time.sleep(3)
        self.lab.change_public_address()
        changed = time.monotonic()
        if self.check(self.session_end, start, hangup_after + 5, "the far end's BYE after the address change"):
            self.figure("session_end_after_public_change_" + transport, time.monotonic() - changed)
        far.wait(STEP)
        took = self.check(self.reach, max(1, REACH - (time.monotonic() - changed)), "after the public address changed")
        if took is not None:
            self.figure("reach_after_public_change_" + transport, time.monotonic() - changed)
        self.verdict()


class _Outage(NatCase):
    """The registrar is down for OUTAGE seconds: unreachable but keeping its locations,
    or stopped and started again without them."""

    def _outage(self, transport, keep):
        c = self.online(transport)
        port = self.kam.port
        lost_before = len(self.lost_reports(c))
        if keep:
            self.lab.block_provider_port(port)
            self.addCleanup(self.lab.unblock_provider_port)
        else:
            self.kam.stop()
        down = time.monotonic()
        # The loss is reported within a keep-alive interval and an answer's time-out.
        seen = None
        while time.monotonic() < down + OUTAGE:
            if len(self.lost_reports(c)) > lost_before and seen is None:
                seen = time.monotonic() - down
            time.sleep(0.2)
        if keep:
            self.lab.unblock_provider_port()
        else:
            self.restart_registrar(port)
        back = time.monotonic()
        kind = "kept" if keep else "lost"
        if seen is None:
            self._missed.append("no status report while the registrar was down %d s" % OUTAGE)
        else:
            self.figure("loss_reported_%s_%s" % (kind, transport), seen)
            self.check(self.assertLessEqual, seen, KEEPALIVE + 10, "the loss was reported only after %.1f s" % seen)
        if self.check(self.reach, RETRY_MAX + 10, "after the registrar came back") is not None:
            self.figure("reach_after_registrar_%s_%s" % (kind, transport), time.monotonic() - back)
        self.verdict()


class RegistrarKept(_Outage):
    @scenario("udp", "tcp")
    def _registrar_kept(self, transport):
        """Unreachable registrar that keeps its locations."""
        self._outage(transport, keep=True)


class RegistrarLost(_Outage):
    @scenario("udp", "tcp")
    def _registrar_lost(self, transport):
        """Registrar stopped and started again, its locations gone."""
        self._outage(transport, keep=False)


class Crash(NatCase):
    @scenario("udp", "tcp")
    def _crash(self, transport):
        """kill -9 during a call, started again and logged in: the dial server gets the
        call's session_end, and the registrar holds the new contact only."""
        c = self.online(transport)
        far, sink, start = self.callout()
        c.proc.kill()
        c.proc.wait(STEP)
        self.launch(c)
        since = len(self.sims.dial.records())
        self.assertEqual(1, c.login())
        login = self.sims.dial_wait(cmd="login", since=since)
        self.sims.dial_wait(cmd="tget", since=login["index"])
        self.assertTrue(self.kam.wait_registered(USER, True, STEP))
        contacts = self.kam.registered().get(USER, [])
        self.check(self.assertEqual, 1, len(contacts), "the registrar holds the dead contact too: %s" % contacts)
        far.stop()
        # Called at once: later, the NAT may have dropped the new binding (the idle scenario).
        self.check(self.reach, STEP, "after the restart")
        self.check(self.session_end, start, STEP, "the call the crash cut off")
        self.verdict()


# A misspelt line in PENDING would leave its scenario running.
if set(PENDING) - SCENARIOS:
    raise RuntimeError("PENDING names no scenario: %s" % ", ".join(sorted(set(PENDING) - SCENARIOS)))


if __name__ == "__main__":
    unittest.main()
