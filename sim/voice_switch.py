#!/usr/bin/env python3
"""Voice switch simulator: the peer of the dial client's voice SDK layer (src/caas).

It accepts SDK engines on a TCP port and speaks the line protocol of sim/README.md, section
"Voice switch": challenge and digest registration, outgoing calls with configurable ringing
and answer, numbers that are busy / reject / never answer / hang up after N seconds,
incoming calls on request, DTMF recording, link drops and garbage on request. Every event
is recorded as a text line for the control port.

    python3 sim/voice_switch.py --host 127.0.0.1 --port 0 --control-port 0 --ready-file F
                                [--ring-delay S] [--answer-delay S] [--service-number N]

When standard input is a terminal, the control commands may also be typed there.
From Python:  with VoiceSwitch() as sw: sw.control("rule 100 busy"); ... sw.port
"""
import json
import os
import random
import re
import secrets
import socket
import sys
import threading
import time
import hashlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (CommandError, SimBase, bool_word, opt_float, opt_int,  # noqa: E402
                    run_main, send_all)

MAX_LINE = 4096
TOKEN = re.compile(r"^[\x21-\x7e\x80-\xff]{1,128}$")
RULES = ("answer", "busy", "reject", "noanswer", "hangup")
DTMF_CHARS = set("0123456789*#ABCD")


def digest(nonce, account, password):
    """What an engine sends in REGISTER: hex SHA-256 of nonce ":" account ":" password."""
    data = (nonce + ":" + account + ":" + password).encode("latin-1")
    return hashlib.sha256(data).hexdigest()


class _Client:
    """One engine connection. send() may be called from any thread."""

    def __init__(self, sock, addr):
        self.sock = sock
        self.addr = addr
        self.nonce = secrets.token_hex(16)
        self.account = None
        self.registered = False
        self.closed = False
        self._wlock = threading.Lock()

    def send_raw(self, data):
        """Bounded: an engine that does not take the data within simlib.SEND_TIMEOUT seconds
        is dropped (part of a line may have gone out, so the link cannot be kept)."""
        with self._wlock:
            if self.closed:
                return False
            try:
                send_all(self.sock, data)
                return True
            except socket.timeout:
                pass
            except OSError:
                return False
        self.close()
        return False

    def send(self, line):
        return self.send_raw((line + "\n").encode("latin-1", "replace"))

    def close(self):
        with self._wlock:
            if self.closed:
                return
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class VoiceSwitch(SimBase):
    """The switch. start() listens and returns; stop() closes everything and joins."""

    NAME = "voice_switch"

    def __init__(self, host="127.0.0.1", port=0, control_port=0, ring_delay=0.1, answer_delay=0.2,
                 service_number="10010"):
        super().__init__(host, control_port)
        self._want_port = port
        self.port = None
        self.interactive = False
        self._defaults = (ring_delay, answer_delay, service_number)
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._threads = []
        self._listener = None
        self._clients = []
        self._timers = []
        self._reset_state()

    # ---- state ----------------------------------------------------------------------

    def _reset_state(self):
        with self._lock:
            self.ring_delay, self.answer_delay, self.service_number = self._defaults
            self.accounts = None          # None: any account; else {name: password}
            self.refused = set()
            self.refuse_next = 0          # registrations still to refuse after "drop refuse=N"
            self.rules = {}               # number -> (rule, seconds)
            self.silent = False
            self.events = []
            self.calls = {}               # ref -> dict
            self.dtmf = {}                # ref -> digits received, kept after the call
            self._next_in = 1
            for t in self._timers:
                t.cancel()
            self._timers = []

    def _event(self, text):
        with self._lock:
            self.events.append(text)
            self._changed.notify_all()

    def _later(self, seconds, fn, *args):
        def run():
            if not self.stop_requested.is_set():
                fn(*args)
        t = threading.Timer(max(0.0, seconds), run)
        t.daemon = True
        with self._lock:
            self._timers = [x for x in self._timers if x.is_alive()]
            self._timers.append(t)
        t.start()
        return t

    # ---- life -----------------------------------------------------------------------

    def _start_service(self):
        sw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sw.bind((self.host, self._want_port))
        sw.listen(16)
        sw.settimeout(0.5)  # the accept loop looks at stop_requested twice a second
        self._listener = sw
        self.port = sw.getsockname()[1]
        self._spawn(self._accept_loop, sw)
        if self.interactive:
            print("type help for the commands; end with Ctrl-D", file=sys.stderr, flush=True)
            threading.Thread(target=self._read_stdin, daemon=True).start()

    def _stop_service(self):
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            clients = list(self._clients)
            for t in self._timers:
                t.cancel()
            self._changed.notify_all()
        for c in clients:
            c.close()
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=2)

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        with self._lock:
            self._threads = [x for x in self._threads if x.is_alive()]
            self._threads.append(t)
        t.start()

    def _accept_loop(self, listener):
        while not self.stop_requested.is_set():
            try:
                conn, addr = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            # Small lines go out at once (no Nagle wait behind the engine's delayed ACK).
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._spawn(self._serve_client, conn, addr)

    @staticmethod
    def _lines(sock):
        """Yields byte lines (without the end of line) until the peer closes. A line longer
        than MAX_LINE is cut and yielded in pieces."""
        buf = b""
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            buf += data
            while True:
                nl = buf.find(b"\n")
                if nl < 0:
                    break
                line, buf = buf[:nl], buf[nl + 1:]
                yield line.rstrip(b"\r")
            while len(buf) > MAX_LINE:
                yield buf[:MAX_LINE]
                buf = buf[MAX_LINE:]

    # ---- engine side ----------------------------------------------------------------

    def _serve_client(self, sock, addr):
        client = _Client(sock, addr)
        with self._lock:
            self._clients.append(client)
            silent = self.silent
        self._event("CONNECT")
        if not silent:
            client.send("CHALLENGE " + client.nonce)
        try:
            for raw in self._lines(sock):
                self._on_client_line(client, raw.decode("latin-1"))
        finally:
            client.close()
            with self._lock:
                if client in self._clients:
                    self._clients.remove(client)
                gone = [r for r, c in self.calls.items() if c["client"] is client]
                for r in gone:
                    self._end_call(r)
            self._event("DISCONNECT" + (" " + client.account if client.account else ""))

    def _on_client_line(self, client, line):
        with self._lock:
            if self.silent:
                self._event("IGNORED " + line[:200])
                return
        f = line.split(" ")
        verb, args = f[0], f[1:]
        if verb == "REGISTER" and len(args) == 2:
            self._register(client, args[0], args[1])
        elif verb == "UNREGISTER" and not args:
            self._event("UNREGISTER " + (client.account or "-"))
            client.registered = False
            with self._lock:
                for r in [r for r, c in self.calls.items() if c["client"] is client]:
                    self._end_call(r)
            client.send("UNREGISTERED")
        elif verb == "CALL" and len(args) == 2 and TOKEN.match(args[0]) and TOKEN.match(args[1]):
            self._call(client, args[0], args[1])
        elif verb == "ACCEPT" and len(args) == 1:
            self._event("ACCEPT " + args[0])
            with self._lock:
                call = self.calls.get(args[0])
                if call and call["client"] is client and call["dir"] == "in" and call["state"] == "ringing":
                    call["state"] = "connected"
                    client.send("CONNECTED " + args[0])
                    self._event("CONNECTED " + args[0])
        elif verb == "TERM" and len(args) == 1:
            self._event("TERM " + args[0])
            with self._lock:
                call = self.calls.get(args[0])
                if call and call["client"] is client:
                    self._end_call(args[0])
        elif verb == "DTMF" and len(args) == 2:
            self._event("DTMF %s %s" % (args[0], args[1]))
            with self._lock:
                if args[0] in self.calls and args[1] in DTMF_CHARS:
                    self.dtmf[args[0]] = self.dtmf.get(args[0], "") + args[1]
        elif verb == "PONG" and not args:
            self._event("PONG")
        elif verb == "PING" and not args:
            self._event("PING")
            client.send("PONG")
        else:
            self._event("BAD " + line[:200])

    def _register(self, client, account, dig):
        with self._lock:
            accounts = None if self.accounts is None else dict(self.accounts)
            refused = account in self.refused
            if not refused and self.refuse_next > 0:
                self.refuse_next -= 1
                refused = True
            service = self.service_number
        ok = bool(TOKEN.match(account)) and bool(re.match(r"^[0-9a-f]{64}$", dig)) and not refused
        if ok and accounts is not None:
            ok = account in accounts and dig == digest(client.nonce, account, accounts[account])
        if not ok:
            self._event("REFUSE " + account)
            client.send("REFUSED bad-credentials")
            return
        client.account = account
        client.registered = True
        self._event("REGISTER " + account)
        client.send("REGISTERED " + service)

    def _call(self, client, ref, number):
        self._event("CALL %s %s" % (ref, number))
        if not client.registered:
            client.send("TERMED %s offline" % ref)
            self._event("TERMED %s offline" % ref)
            return
        with self._lock:
            if ref in self.calls:
                self._event("BAD duplicate ref " + ref)
                return
            rule, secs = self.rules.get(number, ("answer", 0))
            ring, answer = self.ring_delay, self.answer_delay
            self.calls[ref] = {"client": client, "number": number, "dir": "out", "state": "calling"}
        if rule == "busy":
            self._later(0, self._far_end, ref, "busy")
            return
        self._later(ring, self._alerting, ref)
        if rule == "reject":
            self._later(ring + answer, self._far_end, ref, "rejected")
        elif rule in ("answer", "hangup"):
            self._later(ring + answer, self._connected, ref)
            if rule == "hangup":
                self._later(ring + answer + secs, self._far_end, ref, "normal")

    def _alerting(self, ref):
        with self._lock:
            call = self.calls.get(ref)
            if not call or call["state"] != "calling":
                return
            call["state"] = "alerting"
            call["client"].send("ALERTING " + ref)
            self._event("ALERTING " + ref)

    def _connected(self, ref):
        with self._lock:
            call = self.calls.get(ref)
            if not call or call["state"] not in ("calling", "alerting"):
                return
            call["state"] = "connected"
            call["client"].send("CONNECTED " + ref)
            self._event("CONNECTED " + ref)

    def _far_end(self, ref, cause):
        with self._lock:
            call = self.calls.get(ref)
            if not call:
                return False
            call["client"].send("TERMED %s %s" % (ref, cause))
            self._event("TERMED %s %s" % (ref, cause))
            self._end_call(ref)
            return True

    def _end_call(self, ref):
        with self._lock:
            self.calls.pop(ref, None)

    def _registered_client(self, account=None):
        with self._lock:
            for c in reversed(self._clients):
                if c.registered and not c.closed and (account is None or c.account == account):
                    return c
        return None

    # ---- controls (cmd_<op>: see sim/README.md, "Voice switch") -----------------------

    def cmd_status(self, opts, rest):
        """status: connections, registered accounts, calls, settings."""
        with self._lock:
            return {"port": self.port, "connections": len(self._clients),
                    "registered": [c.account for c in self._clients if c.registered],
                    "calls": {r: {"number": c["number"], "dir": c["dir"], "state": c["state"]}
                              for r, c in self.calls.items()},
                    "accounts": None if self.accounts is None else sorted(self.accounts),
                    "refused": sorted(self.refused), "refuse_next": self.refuse_next,
                    "silent": self.silent,
                    "ring_delay": self.ring_delay, "answer_delay": self.answer_delay,
                    "rules": {n: list(r) for n, r in self.rules.items()}}

    def cmd_events(self, opts, rest):
        """events [since=N]: what happened, as text lines from index N on; next: the index after."""
        since = opt_int(opts, "since", 0, lo=0)
        with self._lock:
            return {"events": self.events[since:], "next": len(self.events)}

    def cmd_clear(self, opts, rest):
        """clear: forget the events and the DTMF digits; indexes start again at 0."""
        with self._lock:
            self.events = []
            self.dtmf = {}
        return {}

    def cmd_wait(self, opts, rest):
        """wait [timeout=T] [since=N] TEXT: wait for an event containing TEXT (default 5 s)."""
        timeout = opt_float(opts, "timeout", 5.0)
        since = opt_int(opts, "since", 0, lo=0)
        text = rest.strip()
        if not text:
            raise CommandError("wait needs the text of an event")
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i in range(since, len(self.events)):
                    if text in self.events[i]:
                        return {"event": self.events[i], "index": i}
                left = deadline - time.monotonic()
                if left <= 0 or self.stop_requested.is_set():
                    raise CommandError("timeout: no event with %r within %gs" % (text, timeout))
                self._changed.wait(min(left, 0.5))

    def cmd_dtmf(self, opts, rest):
        """dtmf REF: the DTMF digits received for call REF, in order."""
        ref = self._word(rest, "dtmf REF")
        with self._lock:
            return {"digits": self.dtmf.get(ref, "")}

    def cmd_account(self, opts, rest):
        """account NAME PASSWORD: accept only the accounts of this table (with the password)."""
        f = rest.split()
        if len(f) != 2:
            raise CommandError("account NAME PASSWORD")
        with self._lock:
            if self.accounts is None:
                self.accounts = {}
            self.accounts[f[0]] = f[1]
        return {}

    def cmd_open(self, opts, rest):
        """open: accept every account again (forget the table and the refused accounts)."""
        with self._lock:
            self.accounts = None
            self.refused = set()
        return {}

    def cmd_refuse(self, opts, rest):
        """refuse NAME: refuse this account whatever its password."""
        name = self._word(rest, "refuse NAME")
        with self._lock:
            self.refused.add(name)
        return {}

    def cmd_delays(self, opts, rest):
        """delays [ring=S] [answer=S]: ringing after S s, answer S s after that."""
        ring = opt_float(opts, "ring", None, hi=60.0)
        answer = opt_float(opts, "answer", None, hi=60.0)
        with self._lock:
            if ring is not None:
                self.ring_delay = ring
            if answer is not None:
                self.answer_delay = answer
            return {"ring": self.ring_delay, "answer": self.answer_delay}

    def cmd_rule(self, opts, rest):
        """rule NUMBER answer|busy|reject|noanswer|hangup [SECONDS]: how calls to NUMBER go."""
        f = rest.split()
        if len(f) < 2 or f[1].lower() not in RULES:
            raise CommandError("rule NUMBER answer|busy|reject|noanswer|hangup [SECONDS]")
        number, rule = f[0], f[1].lower()
        secs = 0.0
        if rule == "hangup":
            try:
                secs = float(f[2]) if len(f) > 2 else 1.0
            except ValueError:
                raise CommandError("SECONDS must be a number")
            if not 0 <= secs <= 3600:
                raise CommandError("SECONDS must be 0..3600")
        with self._lock:
            if rule == "answer":
                self.rules.pop(number, None)
            else:
                self.rules[number] = (rule, secs)
        return {}

    def cmd_offer(self, opts, rest):
        """offer NUMBER [account=A]: an incoming call from NUMBER to the (last) registered client."""
        number = self._word(rest, "offer NUMBER")
        if not TOKEN.match(number):
            raise CommandError("bad number")
        client = self._registered_client(opts.get("account"))
        if client is None:
            raise CommandError("no registered client")
        with self._lock:
            ref = "i%d" % self._next_in
            self._next_in += 1
            self.calls[ref] = {"client": client, "number": number, "dir": "in", "state": "ringing"}
            client.send("INVITE %s %s" % (ref, number))
            self._event("INVITE %s %s" % (ref, number))
        return {"ref": ref}

    def cmd_hangup(self, opts, rest):
        """hangup REF: the far end of call REF hangs up (TERMED REF normal)."""
        ref = self._word(rest, "hangup REF")
        if not self._far_end(ref, "normal"):
            raise CommandError("no call " + ref)
        return {}

    def cmd_drop(self, opts, rest):
        """drop [refuse=N]: close every engine connection now; refuse=N: the next N
        registrations (any account) are refused."""
        refuse = opt_int(opts, "refuse", 0, lo=0, hi=1000)
        with self._lock:
            self.refuse_next = refuse
            clients = list(self._clients)
        for c in clients:
            c.close()
        self._event("DROP %d" % len(clients))
        return {"dropped": len(clients)}

    def cmd_garbage(self, opts, rest):
        """garbage [soft]: 8 KiB of random bytes to every engine; soft: a few unknown lines."""
        soft = rest.strip() == "soft"
        if soft:
            data = b"XYZZY 1 2\nALERTING o999999\nTERMED nosuchref normal\nCONNECTED\n"
        else:
            rnd = random.Random(7)
            data = bytes(rnd.randrange(256) for _ in range(8192)) + b"\n"
        with self._lock:
            clients = list(self._clients)
        for c in clients:
            c.send_raw(data)
        self._event("GARBAGE %s %d" % ("soft" if soft else "hard", len(clients)))
        return {"sent_to": len(clients)}

    def cmd_silent(self, opts, rest):
        """silent [on|off]: no challenge to new connections, no answer to anything."""
        with self._lock:
            self.silent = bool_word(rest)
        return {"silent": self.silent}

    def cmd_probe(self, opts, rest):
        """probe: send PING to every engine (each answers PONG after all earlier lines)."""
        with self._lock:
            clients = list(self._clients)
        for c in clients:
            c.send("PING")
        return {"sent_to": len(clients)}

    def cmd_reset(self, opts, rest):
        """reset: settings back to the start values, events and DTMF forgotten (links stay)."""
        self._reset_state()
        return {}

    @staticmethod
    def _word(rest, usage):
        f = rest.split()
        if len(f) != 1:
            raise CommandError(usage)
        return f[0]

    def _read_stdin(self):
        for line in sys.stdin:
            if self.stop_requested.is_set():
                break
            if line.strip():
                print(json.dumps(self.control(line)), flush=True)
        self.stop_requested.set()


def _stdin_is_interactive():
    try:
        return sys.stdin is not None and sys.stdin.isatty()
    except (ValueError, OSError):
        return False


def main(argv=None):
    def extra(p):
        p.add_argument("--ring-delay", type=float, default=0.1, help="seconds before ALERTING")
        p.add_argument("--answer-delay", type=float, default=0.2, help="seconds from ALERTING to CONNECTED")
        p.add_argument("--service-number", default="10010", help="sent with REGISTERED")

    def make(args):
        sw = VoiceSwitch(args.host, args.port, args.control_port, args.ring_delay, args.answer_delay,
                         args.service_number)
        # People at a terminal may type the control commands; tests pass /dev/null.
        sw.interactive = _stdin_is_interactive()
        return sw

    return run_main(make, "Voice switch simulator (peer of the voice SDK layer)", argv, extra)


if __name__ == "__main__":
    sys.exit(main())
