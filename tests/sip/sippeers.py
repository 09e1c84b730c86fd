"""The SIP far side of the end-to-end tests, on 127.0.0.1 only (Python 3 stdlib).

    Kamailio       registrar (digest auth against kamailio.cfg's password table) and
                   record-routing proxy; calls to unknown numbers go to a far party.
    Sipp           one SIPp run of a scenario of this folder (far_uas, far_busy,
                   caller_uac, caller_cancel, register_uac, register_refused) or any other file.
    RtpEventSink   an RTP listener that decodes RFC 4733 telephone-events into digits.
    register()     a digest REGISTER from Python (to bind any contact to an account).

Every port is picked at run time, every wait is bounded, and every process is stopped
by stop() / the context manager, also when a test fails. Processes are started in a
session of their own so that stop() can end their children too.

    with Kamailio(work, far_party=None) as kam, RtpEventSink() as rtp:
        far = Sipp("far_uas", workdir=work, keys={"rtp_port": rtp.port})
        kam.set_far_party(far.host, far.port)
        ...  # the client registers at kam.host:kam.port and calls 13912345678
        self.assertEqual(far.wait(20), 0)
        self.assertEqual(rtp.wait_digits("1#", 5), "1#")
"""

import hashlib
import json
import math
import os
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOOPBACK = "127.0.0.1"
DOMAIN = "127.0.0.1"
# The accounts of kamailio.cfg's route[PASSWORD]: the login service's default accounts,
# ims with a '+' in front -> pwd.
ACCOUNTS = {"+8613800000001": "imsPass1", "+8613800000002": "imsPass2"}
FAR_NUMBER = "13912345678"
EVENT_CHARS = "0123456789*#ABCD"


def find_program(name):
    """Path of a program, also in the sbin folders a user's PATH may lack; None if absent."""
    path = shutil.which(name)
    if path:
        return path
    for folder in ("/usr/sbin", "/usr/local/sbin", "/sbin"):
        candidate = os.path.join(folder, name)
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def _port_is_free(port, kind, host=LOOPBACK):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
    try:
        sock.bind((host, port))
        return True
    except OSError:
        return False
    finally:
        sock.close()


def free_port(kinds=("udp",), host=LOOPBACK, span=1, step=1, attempts=200):
    """A port P on host such that P, P+step, ... (span ports) are free for every kind
    in kinds ("udp", "tcp"). The port can still be taken before its user binds it:
    the starters below retry with another one when that happens."""
    for _ in range(attempts):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kinds[0] == "udp" else socket.SOCK_STREAM)
        try:
            probe.bind((host, 0))
            port = probe.getsockname()[1]
        finally:
            probe.close()
        if port + (span - 1) * step > 65535:
            continue
        if all(_port_is_free(port + i * step, kind, host) for i in range(span) for kind in kinds):
            return port
    raise RuntimeError("no free %s port on %s" % ("/".join(kinds), host))


def _short_tempdir(prefix):
    # Unix socket paths are limited to 107 bytes: keep the run folder short.
    base = tempfile.gettempdir()
    if len(base) > 60:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


class _Process:
    """A child process with its output in a file, stopped by its own id."""

    def __init__(self, argv, out_path, cwd):
        self.argv = list(argv)
        self.out_path = out_path
        self._out = open(out_path, "ab")
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._out,
                                         stderr=subprocess.STDOUT, cwd=cwd,
                                         start_new_session=True)
        except BaseException:
            self._out.close()
            raise

    def poll(self):
        return self.proc.poll()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=max(0.0, timeout))
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=3.0):
        """SIGTERM, then SIGKILL to the process and its session after grace seconds.
        The session is signalled only while its leader is not yet reaped, so its id
        cannot belong to anybody else."""
        try:
            if self.proc.poll() is None:
                try:
                    self.proc.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
                if self.wait(grace) is None:
                    try:
                        os.killpg(self.proc.pid, signal.SIGKILL)
                    except (ProcessLookupError, PermissionError):
                        self.proc.kill()
                    self.wait(grace)
            return self.proc.returncode
        finally:
            self._out.close()

    def output(self):
        try:
            with open(self.out_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def _parse_status(data):
    """Status code of a SIP response datagram, or None."""
    m = re.match(rb"SIP/2\.0 (\d{3}) ", data)
    return int(m.group(1)) if m else None


def _header(data, name):
    """First value of header name (case-insensitive, compact forms not handled)."""
    m = re.search(rb"(?im)^" + re.escape(name.encode()) + rb"[ \t]*:[ \t]*(.*?)\r?$", data)
    return m.group(1).decode("utf-8", "replace") if m else None


class Kamailio:
    """Kamailio as registrar and proxy on a free 127.0.0.1 port (UDP, and TCP on the
    same port), in the foreground, two workers, its pid file and RPC socket in a private
    run folder, its log (stderr) in workdir/kamailio.log.

    far_party=(host, port): where INVITEs to numbers that are not accounts go. It can
    also be given later with set_far_party(). stun: it answers STUN binding requests on
    its SIP ports too.
    host, port: another address to listen on (one of a network namespace, for a
    registrar behind which clients sit in other namespaces) and a fixed port (a
    registrar started again where its clients know it). defines: names for the
    configuration's #!ifdef blocks (e.g. WITH_NAT). tls=(certificate, private_key): PEM
    files for a TLS listener (TLS 1.2 or later, no client certificate asked for) on
    tls_port, another free port."""

    def __init__(self, workdir, far_party=None, cfg=None, tcp=True, start_timeout=10.0, debug=2,
                 host=LOOPBACK, port=None, defines=(), stun=False, tls=None):
        self.program = find_program("kamailio")
        if not self.program:
            raise RuntimeError("kamailio not found")
        self.workdir = os.path.abspath(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.cfg = cfg or os.path.join(HERE, "kamailio.cfg")
        self.far_party = far_party
        self.tcp = tcp
        self.debug = debug
        self.defines = list(defines)
        self.stun = stun
        self.tls = tls
        self.tls_port = None
        self.host = host
        self._fixed_port = port
        self.port = None
        self.log_path = os.path.join(self.workdir, "kamailio.log")
        self.rundir = _short_tempdir("kam-")
        self._proc = None
        try:
            self._start(start_timeout)
        except BaseException:
            self.stop()
            raise

    # -- life --------------------------------------------------------------------------

    def _argv(self, port):
        argv = [self.program, "-f", self.cfg, "-DD", "-E", "-Y", self.rundir,
                "-P", os.path.join(self.rundir, "kamailio.pid"),
                "-n", "1", "-N", "1", "-m", "32", "-M", "4", "-w", self.rundir,
                "--debug=%d" % self.debug, "-l", "udp:%s:%d" % (self.host, port)]
        if self.tcp:
            argv += ["-l", "tcp:%s:%d" % (self.host, port)]
        else:
            argv += ["-T"]
        if self.stun:
            argv += ["-A", "WITH_STUN"]
        if self.tls:
            argv += ["-l", "tls:%s:%d" % (self.host, self.tls_port),
                     "-A", "WITH_TLS", "-A", 'TLS_CONFIG="%s"' % self._tls_config()]
        if self.far_party:
            argv += ["-A", 'FAR_PARTY="sip:%s:%d"' % (self.far_party[0], int(self.far_party[1]))]
        for name in self.defines:
            argv += ["-A", name]
        return argv

    def _start(self, start_timeout, port=None):
        deadline = time.monotonic() + start_timeout
        attempt = 0
        same_port = port
        while True:
            attempt += 1
            port = same_port or self._fixed_port or free_port(("udp", "tcp") if self.tcp else ("udp",),
                                                             host=self.host)
            if self.tls and not (same_port and self.tls_port):
                self.tls_port = free_port(("tcp",), host=self.host)
            with open(self.log_path, "ab") as log:
                log.write(b"==== start on port %d\n" % port)
            self._proc = _Process(self._argv(port), self.log_path, self.rundir)
            self.port = port
            while time.monotonic() < deadline:
                if self._proc.poll() is not None:
                    break
                if self.options_ping(timeout=0.2) == 200:
                    return
            code = self._proc.stop()
            lost_port = "Address already in use" in self.log_text()
            if attempt < 3 and lost_port and time.monotonic() < deadline:
                if same_port or self._fixed_port:
                    time.sleep(0.5)
                continue
            raise RuntimeError("kamailio did not start (exit %s); log %s:\n%s"
                               % (code, self.log_path, self.log_text()[-3000:]))

    def _tls_config(self):
        path = os.path.join(self.workdir, "kamailio-tls.cfg")
        cert, key = self.tls
        with open(path, "w") as f:
            f.write("[server:default]\nmethod = TLSv1.2+\ncertificate = %s\nprivate_key = %s\n"
                    "verify_certificate = no\nrequire_certificate = no\n\n"
                    "[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                    "require_certificate = no\n" % (os.path.abspath(cert), os.path.abspath(key)))
        return path

    def stop(self):
        """Stops Kamailio (SIGTERM, SIGKILL after 3 s) and removes its run folder."""
        self.pause()
        if self.rundir and os.path.isdir(self.rundir):
            shutil.rmtree(self.rundir, ignore_errors=True)

    def pause(self):
        """Stops Kamailio (an outage: its registrations are gone with it) and keeps its run
        folder and port for resume()."""
        if self._proc is not None:
            self._proc.stop()
            self._proc = None

    def resume(self, start_timeout=10.0):
        """Starts Kamailio again on the port it had, with an empty location table."""
        if self._proc is None:
            self._start(start_timeout, port=self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    @property
    def uri(self):
        return "sip:%s:%d" % (self.host, self.port)

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_lines(self, pattern=""):
        """The SIPLOG lines of the routing script (one per REGISTER and per routed
        request) that contain pattern."""
        return [l[l.index("SIPLOG ") + 7:] for l in self.log_text().splitlines()
                if "SIPLOG " in l and pattern in l]

    def wait_log_lines(self, pattern, count=1, timeout=5.0):
        """log_lines(pattern) once it holds at least count lines, or as it is at timeout.
        The registrar stores or drops a binding and answers before it writes its line."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines(pattern)
            if len(lines) >= count or time.monotonic() >= deadline:
                return lines
            time.sleep(0.05)

    # -- probing and control -------------------------------------------------------------

    def options_ping(self, timeout=1.0):
        """Sends an OPTIONS to the proxy itself over UDP; returns the status code or None."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((self.host, 0))
            lport = sock.getsockname()[1]
            branch = "z9hG4bK" + secrets.token_hex(8)
            msg = ("OPTIONS sip:%s:%d SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP %s:%d;branch=%s;rport\r\n"
                   "From: <sip:ping@%s>;tag=%s\r\n"
                   "To: <sip:%s:%d>\r\n"
                   "Call-ID: %s\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\n"
                   "Content-Length: 0\r\n\r\n"
                   % (self.host, self.port, self.host, lport, branch, self.host,
                      secrets.token_hex(4), self.host, self.port, secrets.token_hex(8)))
            sock.sendto(msg.encode(), (self.host, self.port))
            sock.settimeout(timeout)
            try:
                data, _ = sock.recvfrom(65535)
            except (socket.timeout, ConnectionRefusedError):
                return None
            return _parse_status(data)
        finally:
            sock.close()

    def rpc(self, method, *params, timeout=3.0):
        """Calls a JSON-RPC command over the unix datagram socket; returns its result.
        Raises RuntimeError on an RPC error."""
        server = os.path.join(self.rundir, "kamailio_rpc.sock")
        client = os.path.join(self.rundir, "cli-%s.sock" % secrets.token_hex(4))
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            sock.bind(client)
            request = {"jsonrpc": "2.0", "method": method, "id": 1}
            if params:
                request["params"] = list(params)
            sock.sendto(json.dumps(request).encode(), server)
            sock.settimeout(timeout)
            reply = json.loads(sock.recv(1 << 20).decode("utf-8", "replace"))
        finally:
            sock.close()
            try:
                os.unlink(client)
            except OSError:
                pass
        if "error" in reply:
            raise RuntimeError("rpc %s: %s" % (method, reply["error"]))
        return reply.get("result")

    def registered(self):
        """{address of record: [contact URI, ...]} of the live registrations."""
        result = self.rpc("ul.dump") or {}
        out = {}
        for dom in result.get("Domains", []):
            for aor in dom.get("Domain", {}).get("AoRs", []):
                info = aor.get("Info", {})
                contacts = [c.get("Contact", {}).get("Address") for c in info.get("Contacts", [])]
                out[info.get("AoR")] = [c for c in contacts if c]
        return out

    def received(self, aor):
        """{contact URI: the source address its REGISTER came from, as the registrar
        stored it (a NAT's public side), or None} of aor's live registrations."""
        result = self.rpc("ul.dump") or {}
        out = {}
        for dom in result.get("Domains", []):
            for entry in dom.get("Domain", {}).get("AoRs", []):
                info = entry.get("Info", {})
                if info.get("AoR") != aor:
                    continue
                for c in info.get("Contacts", []):
                    c = c.get("Contact", {})
                    if c.get("Address"):
                        received = c.get("Received")
                        out[c["Address"]] = received if received and received != "[not set]" else None
        return out

    def wait_registered(self, aor, present=True, timeout=5.0):
        """Waits until aor has a contact (present) or none (not present); True if so."""
        deadline = time.monotonic() + timeout
        while True:
            if bool(self.registered().get(aor)) == present:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def set_far_party(self, host, port):
        """Sends later calls to unknown numbers to sip:host:port."""
        self.rpc("htable.sets", "farparty", "uri", "sip:%s:%d" % (host, int(port)))


class Sipp:
    """One SIPp run: its own SIP port, media port (and media port + 2, which SIPp binds
    too) and control port, -m 1, -timeout so that it ends by itself. The message and
    error traces go to workdir/<name>_messages.log and _errors.log.

    scenario: a name of this folder ("far_uas") or a path. remote: (host, port) of the
    peer for client scenarios. keys: -key values; rtp_host/rtp_port default to
    127.0.0.1 and SIPp's own media port, caller to 13912345678. variables: -set values
    (only those the scenario declares in <Global variables>; defaults answer_ms 300,
    talk_ms 1000, hold_ms 1000, ring_ms 1000, hangup_ms 0). service: -s, user: -au,
    password: -ap. timeout: seconds after which SIPp gives up by itself (exit 1).
    host: the address SIPp binds (default 127.0.0.1; one of a network namespace, for a
    run started inside it)."""

    VARIABLE_DEFAULTS = {"answer_ms": "300", "talk_ms": "1000", "hold_ms": "1000", "ring_ms": "1000",
                         "gap_ms": "500",
                         "hangup_ms": "0"}

    def __init__(self, scenario, remote=None, keys=None, workdir=None, variables=None,
                 service=None, user=None, password=None, timeout=20, transport="u1",
                 name=None, extra_args=(), start_timeout=5.0, host=LOOPBACK):
        self.program = find_program("sipp")
        if not self.program:
            raise RuntimeError("sipp not found")
        path = scenario if os.path.sep in scenario or scenario.endswith(".xml") \
            else os.path.join(HERE, scenario + ".xml")
        self.scenario = os.path.abspath(path)
        if not os.path.isfile(self.scenario):
            raise FileNotFoundError(self.scenario)
        if workdir is None:
            raise ValueError("workdir is required")
        self.workdir = os.path.abspath(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        base = name or os.path.splitext(os.path.basename(self.scenario))[0]
        stem, n = base, 1
        while os.path.exists(os.path.join(self.workdir, stem + ".out")):
            n += 1
            stem = "%s-%d" % (base, n)
        self.name = stem
        self.host = host
        self.remote = remote
        self.timeout = timeout
        self.transport = transport
        self.service = service
        self.user = user
        self.password = password
        self.extra_args = list(extra_args)
        self._keys = dict(keys or {})
        with open(self.scenario, encoding="iso-8859-1") as f:
            text = f.read()
        declared = set()
        for m in re.finditer(r'<Global\s+variables="([^"]*)"', text):
            declared.update(v.strip() for v in m.group(1).split(",") if v.strip())
        self._variables = {k: v for k, v in self.VARIABLE_DEFAULTS.items() if k in declared}
        for k, v in (variables or {}).items():
            if k not in declared:
                raise ValueError("%s declares no variable %s" % (self.scenario, k))
            self._variables[k] = str(v)
        self.port = self.media_port = self.control_port = None
        self._proc = None
        self.returncode = None
        try:
            self._start(start_timeout)
        except BaseException:
            self.stop()
            raise

    def _path(self, suffix):
        return os.path.join(self.workdir, self.name + suffix)

    def _argv(self):
        keys = {"rtp_host": self.host, "rtp_port": str(self.media_port), "caller": FAR_NUMBER}
        keys.update({k: str(v) for k, v in self._keys.items()})
        self.keys = keys
        argv = [self.program, "-sf", self.scenario, "-i", self.host, "-p", str(self.port),
                "-mp", str(self.media_port), "-cp", str(self.control_port),
                "-t", self.transport, "-m", "1", "-l", "1", "-nostdin",
                "-timeout", "%ds" % int(self.timeout), "-timeout_error", "-aa",
                "-max_recv_loops", "100",
                "-trace_msg", "-message_file", self._path("_messages.log"),
                "-trace_err", "-error_file", self._path("_errors.log"),
                "-trace_screen", "-screen_file", self._path("_screen.log")]
        for k, v in keys.items():
            argv += ["-key", k, v]
        for k, v in self._variables.items():
            argv += ["-set", k, v]
        if self.service is not None:
            argv += ["-s", self.service]
        if self.user is not None:
            argv += ["-au", self.user]
        if self.password is not None:
            argv += ["-ap", self.password]
        argv += self.extra_args
        if self.remote:
            argv.append("%s:%d" % (self.remote[0], int(self.remote[1])))
        return argv

    def _start(self, start_timeout):
        deadline = time.monotonic() + start_timeout
        for attempt in range(3):
            kind = "tcp" if self.transport.startswith("t") else "udp"
            self.port = free_port((kind,), host=self.host)
            self.media_port = free_port(("udp",), span=2, step=2, host=self.host)
            # SIPp binds its control port on every interface.
            self.control_port = free_port(("udp",), host="0.0.0.0")
            self.argv = self._argv()
            self._proc = _Process(self.argv, self._path(".out"), self.workdir)
            # Ready when SIPp holds its SIP port; a client scenario may also be done.
            while time.monotonic() < deadline:
                code = self._proc.poll()
                if code is not None:
                    if code in (254, -2) and attempt < 2:   # a port was taken meanwhile
                        break
                    return
                if not _port_is_free(self.port, kind, self.host):
                    return
                time.sleep(0.02)
            else:
                raise RuntimeError("sipp did not bind its port; output:\n" + self._proc.output()[-2000:])
            self._proc.stop()
        raise RuntimeError("sipp could not bind; output:\n" + self._proc.output()[-2000:])

    def wait(self, timeout):
        """Waits up to timeout seconds; returns SIPp's exit code (0 the call succeeded,
        1 it failed, 99 no call) or None if it still runs."""
        if self._proc is None:
            return self.returncode
        code = self._proc.wait(timeout)
        if code is not None:
            self.returncode = code
        return code

    def stop(self):
        if self._proc is not None:
            code = self._proc.stop()
            if self.returncode is None:
                self.returncode = code
            self._proc = None
        return self.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _read(self, suffix):
        try:
            with open(self._path(suffix), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def messages(self):
        """The message trace: every SIP message sent and received."""
        return self._read("_messages.log")

    def errors(self):
        return self._read("_errors.log")

    def output(self):
        return self._read(".out") + self._read("_screen.log")

    def report(self):
        """Everything useful when a call failed, for an assertion message."""
        return ("sipp %s exit %s\n--- errors\n%s\n--- messages\n%s"
                % (self.name, self.returncode, self.errors()[-4000:], self.messages()[-8000:]))


class RtpEventSink:
    """A UDP socket on 127.0.0.1:0 that records every RTP packet it receives, on a thread
    of its own, until close(). digits() turns the RFC 4733 telephone-events (payload type
    event_pt) into their characters, one per event: the packets of one event share SSRC
    and timestamp, so the end bit and its retransmissions add nothing."""

    def __init__(self, host=LOOPBACK, event_pt=101, talk_back=False, talk_payload=None,
                 answer_from_other_port=False):
        """talk_back: once RTP arrives, answer it with PCMU every 20 ms to where it came
        from, as a telephone at the far end would (a softphone hangs up a call whose far end
        sends no media for long): silence, or talk_payload (160 bytes of PCMU, e.g.
        pcmu_tone()) in every packet.
        answer_from_other_port: the answers leave from a second socket (other_port) rather
        than from port, as behind a NAT that changes the port; what arrives there is
        recorded as well.
        quiet (settable at any time): the answers stop while it is true, as from a far end
        that is gone or holds the call; receiving goes on."""
        self.event_pt = event_pt
        self.talk_back = talk_back
        self.quiet = False
        self.talk_payload = talk_payload if talk_payload is not None else b"\xff" * 160
        self._peer = None
        self._sent = 0
        self._sources = set()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((host, 0))
        self.host, self.port = self._sock.getsockname()
        self._out = self._sock
        self.other_port = None
        if answer_from_other_port:
            self._out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._out.bind((host, 0))
            self.other_port = self._out.getsockname()[1]
        self._lock = threading.Lock()
        self._packets = []   # (payload type, marker, seq, timestamp, ssrc, payload)
        self._arrivals = []  # (monotonic time, local port) of each of _packets
        self._invalid = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="rtp-sink", daemon=True)
        self._thread.start()

    @property
    def address(self):
        return (self.host, self.port)

    def _run(self):
        ssrc, seq, ts = secrets.randbits(32), 0, 0
        next_send = time.monotonic()
        socks = [self._sock] if self._out is self._sock else [self._sock, self._out]
        while not self._stop.is_set():
            wait = 0.1
            if self._peer is not None and not self.quiet:
                now = time.monotonic()
                if now >= next_send:
                    seq, ts = (seq + 1) & 0xFFFF, (ts + 160) & 0xFFFFFFFF
                    try:
                        self._out.sendto(build_rtp(0, seq, ts, ssrc, self.talk_payload), self._peer)
                        self._sent += 1
                    except OSError:
                        pass
                    next_send = max(next_send + 0.02, now - 0.1)
                wait = max(0.0, min(wait, next_send - time.monotonic()))
            ready, _, _ = select.select(socks, [], [], wait)
            for sock in ready:
                try:
                    data, source = sock.recvfrom(65535)
                except OSError:
                    continue
                arrived = time.monotonic()
                parsed = self.parse(data)
                if parsed is not None and self.talk_back and self._peer is None:
                    self._peer = source
                with self._lock:
                    if parsed is None:
                        self._invalid += 1
                    else:
                        self._packets.append(parsed)
                        self._arrivals.append((arrived, sock.getsockname()[1]))
                        self._sources.add(source)

    @staticmethod
    def parse(data):
        """(payload type, marker, seq, timestamp, ssrc, payload) of an RTP packet, or None."""
        if len(data) < 12 or data[0] >> 6 != 2:
            return None
        first, second, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
        offset = 12 + 4 * (first & 0x0F)
        if first & 0x10:   # header extension
            if len(data) < offset + 4:
                return None
            ext_words = struct.unpack("!H", data[offset + 2:offset + 4])[0]
            offset += 4 + 4 * ext_words
        end = len(data)
        if first & 0x20:   # padding
            pad = data[-1]
            if pad == 0 or pad > end - offset:
                return None
            end -= pad
        if offset > end:
            return None
        return (second & 0x7F, bool(second & 0x80), seq, ts, ssrc, bytes(data[offset:end]))

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._sock.close()
        if self._out is not self._sock:
            self._out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def packets(self):
        """How many RTP packets arrived."""
        with self._lock:
            return len(self._packets)

    @property
    def sent(self):
        """How many silence packets went back (talk_back)."""
        return self._sent

    @property
    def invalid(self):
        """How many datagrams were not RTP."""
        with self._lock:
            return self._invalid

    def sources(self):
        """The (host, port) addresses RTP came from."""
        with self._lock:
            return set(self._sources)

    def payloads(self, pt):
        """The payloads of the packets of payload type pt, in order."""
        with self._lock:
            return [p[5] for p in self._packets if p[0] == pt]

    def payload_types(self):
        """The payload types seen, in the order they first came."""
        seen = []
        with self._lock:
            for p in self._packets:
                if p[0] not in seen:
                    seen.append(p[0])
        return seen

    def events(self):
        """[(event code, volume, duration of the last packet, ended)] one per event."""
        out, index = [], {}
        with self._lock:
            packets = list(self._packets)
        for pt, _marker, _seq, ts, ssrc, payload in packets:
            if pt != self.event_pt or len(payload) < 4:
                continue
            event, flags, duration = struct.unpack("!BBH", payload[:4])
            key = (ssrc, ts, event)
            if key not in index:
                index[key] = len(out)
                out.append([event, flags & 0x3F, duration, bool(flags & 0x80)])
            else:
                e = out[index[key]]
                e[2] = max(e[2], duration)
                e[3] = e[3] or bool(flags & 0x80)
        return [tuple(e) for e in out]

    def digits(self):
        """The telephone-event characters received, each event once, in order
        (0-9 * # A-D; other events such as flash are left out)."""
        return "".join(EVENT_CHARS[e[0]] for e in self.events() if e[0] < len(EVENT_CHARS))

    def wait_digits(self, expected, timeout):
        """Waits until digits() is at least as long as expected; returns digits()."""
        deadline = time.monotonic() + timeout
        while len(self.digits()) < len(expected) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.digits()

    def count_between(self, start, end, port=None):
        """How many RTP packets arrived between the monotonic times start and end, at
        port only when given (port or other_port)."""
        with self._lock:
            return sum(1 for t, p in self._arrivals if start <= t < end and port in (None, p))

    def wait_packets(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.packets < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.packets


def pcmu_tone(hz=1000, level=8000, samples=160, rate=8000):
    """samples of a sine tone as G.711 mu-law (PCMU) bytes; 1000 Hz fits a 20 ms packet
    whole, so the same payload can repeat."""
    def ulaw(x):
        sign = 0x80 if x < 0 else 0
        x = min(abs(x), 32635) + 0x84
        exponent = max(0, x.bit_length() - 8)
        mantissa = (x >> (exponent + 3)) & 0x0F
        return ~(sign | (exponent << 4) | mantissa) & 0xFF
    return bytes(ulaw(int(level * math.sin(2 * math.pi * hz * i / rate))) for i in range(samples))


def build_rtp(pt, seq, ts, ssrc, payload, marker=False):
    """One RTP packet (version 2, no CSRC, no extension)."""
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | (pt & 0x7F),
                       seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload


def build_event(event, duration, end=False, volume=10):
    """An RFC 4733 telephone-event payload."""
    return struct.pack("!BBH", event, (0x80 if end else 0) | (volume & 0x3F), duration)


def register(registrar, user, password, contact, expires=300, timeout=2.0, call_id=None):
    """A digest-authenticated REGISTER over UDP from Python: binds contact (a SIP URI,
    e.g. "sip:+8613800000001@127.0.0.1:5070") to user at registrar (host, port).
    Returns the final status code (200, 403...) or None when no answer came."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((LOOPBACK, 0))
        lport = sock.getsockname()[1]
        host, port = registrar[0], int(registrar[1])
        call_id = call_id or secrets.token_hex(8) + "@" + LOOPBACK
        tag = secrets.token_hex(4)
        ruri = "sip:%s:%d" % (host, port)
        auth_header = None
        for cseq in (1, 2):
            lines = ["REGISTER %s SIP/2.0" % ruri,
                     "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport" % (LOOPBACK, lport, secrets.token_hex(8)),
                     "From: <sip:%s@%s>;tag=%s" % (user, DOMAIN, tag),
                     "To: <sip:%s@%s>" % (user, DOMAIN),
                     "Call-ID: %s" % call_id,
                     "CSeq: %d REGISTER" % cseq,
                     "Contact: <%s>" % contact,
                     "Expires: %d" % expires,
                     "Max-Forwards: 70"]
            if auth_header:
                lines.append(auth_header)
            lines += ["Content-Length: 0", "", ""]
            sock.sendto("\r\n".join(lines).encode(), (host, port))
            deadline = time.monotonic() + timeout
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                sock.settimeout(left)
                try:
                    data, _ = sock.recvfrom(65535)
                except (socket.timeout, ConnectionRefusedError):
                    return None
                status = _parse_status(data)
                if status is not None and status >= 200:
                    break
            if status != 401 or auth_header:
                return status
            challenge = _header(data, "WWW-Authenticate") or ""
            params = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge))
            realm, nonce = params.get("realm", DOMAIN), params.get("nonce", "")
            ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
            ha2 = hashlib.md5(("REGISTER:%s" % ruri).encode()).hexdigest()
            auth = 'Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=MD5' % (
                user, realm, nonce, ruri)
            if "auth" in params.get("qop", "").split(","):
                cnonce, nc = secrets.token_hex(8), "00000001"
                response = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2)).encode()).hexdigest()
                auth += ', qop=auth, nc=%s, cnonce="%s"' % (nc, cnonce)
            else:
                response = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
            auth += ', response="%s"' % response
            if "opaque" in params:
                auth += ', opaque="%s"' % params["opaque"]
            auth_header = "Authorization: " + auth
        return status
    finally:
        sock.close()
