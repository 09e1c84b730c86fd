#!/usr/bin/env python3
"""Login service simulator: the HTTP service that exchanges a call identifier and a call
secret for the agent's account.

It answers form POSTs at any path with JSON, from a table of accounts, and can be switched
into failure modes (error, garbage, missing keys, wrong types, slow, hang, down, HTTP 500,
redirects...)
through a line-based control port. Every request is recorded. See sim/README.md, section
"Login service".

    python3 sim/login_service.py --host 127.0.0.1 --port 0 --control-port 0 --ready-file F
"""
import json
import os
import re
import select
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (CommandError, SimBase, opt_float, opt_int, run_main,  # noqa: E402
                    MAX_WAIT)

ACCOUNT_KEYS = ("company_id", "id6d", "ims", "pwd", "display")

DEFAULT_ACCOUNTS = {
    "agent1": {"callsecret": "secret1", "company_id": "c100", "id6d": "600001",
               "ims": "8613800000001", "pwd": "imsPass1", "display": "02100000001"},
    "agent2": {"callsecret": "secret2", "company_id": "c100", "id6d": "600002",
               "ims": "8613800000002", "pwd": "imsPass2", "display": "02100000002"},
}

# name -> takes a numeric argument
MODES = {
    "normal": False,        # answers from the account table
    "error": False,         # always {"status":"error","code":1001,"msg":...}
    "error-bare": False,    # always {"status":"error"} (no code, no msg)
    "garbage": False,       # a body that is not JSON
    "garbage-pwd": False,   # not JSON, but carrying "pwd":"<the account's password>"
    "nostatus": False,      # JSON without "status"
    "nodata": False,        # {"status":"success"} without "data"
    "wrong-types": False,   # success whose data.ims and data.company_id are numbers
    "missing-member": False,  # success whose data lacks "display"
    "upper": False,         # {"status":"SUCCESS",...}
    "slow": True,           # wait N seconds, then answer as normal
    "hang": False,          # read the request, never answer (until the client gives up)
    "http-500": False,      # HTTP 500 with a short text body
    "empty": False,         # HTTP 200 with an empty body
    # HTTP 3xx with a Location: the mode's location, or the request's own path (see set_mode)
    "redirect-301": False,
    "redirect-302": False,
    "redirect-303": False,
    "redirect-307": False,
    "redirect-308": False,
}

MAX_BODY = 1024 * 1024
HANG_LIMIT = 600.0          # even a hanging answer ends by itself after this long

_PCT = re.compile(rb"%([0-9A-Fa-f]{2})")


def pct_decode(raw):
    """Decode %XX sequences only; '+' stays a plus (the client never encodes, so a secret
    with '+' must keep it)."""
    return _PCT.sub(lambda m: bytes([int(m.group(1), 16)]), raw)


def parse_form(body):
    """(callid, callsecret) as raw bytes from a form body, None for a missing one.
    The client writes values unencoded, so a secret may contain '&' or '='; its fixed
    layout "callid=...&callsecret=..." is therefore cut at the first "&callsecret=",
    and the secret runs to the end. Other layouts are split on '&' as usual."""
    if body.startswith(b"callid=") and b"&callsecret=" in body:
        callid, secret = body[len(b"callid="):].split(b"&callsecret=", 1)
        return callid, secret
    fields = {}
    for part in body.split(b"&"):
        name, sep, value = part.partition(b"=")
        if sep and name not in fields:
            fields[name] = value
    return fields.get(b"callid"), fields.get(b"callsecret")


def candidates(raw):
    """The value as sent, and its %XX-decoded form if that differs."""
    if raw is None:
        return []
    out = [raw]
    decoded = pct_decode(raw)
    if decoded != raw:
        out.append(decoded)
    return [v.decode("utf-8", "replace") for v in out]


class _Handler(BaseHTTPRequestHandler):
    server_version = "LoginSim/1.0"
    protocol_version = "HTTP/1.0"
    # Every read and write on the connection gives up after this long, so a client that
    # connects and then sends or reads nothing cannot hold a handler thread for ever.
    # (A hanging answer waits in select, not in a read: see LoginService._hang.)
    timeout = 60

    def log_message(self, fmt, *args):
        self.server.sim.log.debug("%s " + fmt, self.address_string(), *args)

    def do_POST(self):
        self.server.sim._handle(self)

    def do_GET(self):
        self._reply(405, {"status": "error", "code": 405, "msg": "POST only"})

    def _read_body(self):
        """The request body; None (after answering) when it cannot be read."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                line = self.rfile.readline(100)
                try:
                    size = int(line.split(b";")[0].strip() or b"x", 16)
                except ValueError:
                    self._reply(400, {"status": "error", "code": 400, "msg": "bad chunk"})
                    return None
                if size == 0:
                    self.rfile.readline(100)
                    return body
                if len(body) + size > MAX_BODY:
                    self._reply(413, {"status": "error", "code": 413, "msg": "too large"})
                    return None
                body += self.rfile.read(size)
                self.rfile.readline(10)
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self._reply(413 if length > 0 else 400,
                        {"status": "error", "code": 400, "msg": "bad Content-Length"})
            return None
        return self.rfile.read(length) if length else b""

    def _reply(self, code, payload, content_type="application/json", headers=None):
        if isinstance(payload, (dict, list)):
            data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = payload
        try:
            self.send_response(code)
            self.send_header("Content-Type", content_type + "; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass            # the client went away; nothing to tell it


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class LoginService(SimBase):
    """The simulator as an object: start() runs it on background threads, stop() ends it.
    accounts: callid -> {"callsecret", "company_id", "id6d", "ims", "pwd", "display"}."""

    NAME = "login_service"

    def __init__(self, host="127.0.0.1", port=0, control_port=0, accounts=None,
                 mode="normal", mode_arg=None):
        super().__init__(host, control_port)
        self._port_wanted = port
        self.port = None
        self._lock = threading.Condition()
        self.accounts = {k: dict(v) for k, v in (accounts if accounts is not None
                                                  else DEFAULT_ACCOUNTS).items()}
        self._check_mode(mode, mode_arg)
        self.mode = mode
        self.mode_arg = mode_arg
        self.mode_times = None          # requests left before the mode returns to normal
        self.mode_location = None       # a redirect mode's Location (None: the request's path)
        self._records = []
        self._httpd = None
        self._thread = None
        self._start_down = False

    # ---- life cycle -------------------------------------------------------------------
    def _start_service(self):
        self._open(self._port_wanted)

    def _stop_service(self):
        self._close()
        with self._lock:
            self._lock.notify_all()

    def _open(self, port):
        httpd = _HTTPServer((self.host, port), _Handler)
        httpd.sim = self
        self._httpd = httpd
        self.port = httpd.server_address[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._thread = threading.Thread(target=self._serve, args=(httpd, self._wake_r),
                                        name="login-http", daemon=True)
        self._thread.start()
        self.log.info("listening on %s:%d", self.host, self.port)

    @staticmethod
    def _serve(httpd, wake_r):
        # Our own accept loop instead of serve_forever: it sleeps in select until a client
        # or the wake-up socket arrives, so it neither polls nor delays a shutdown.
        while True:
            readable, _, _ = select.select([httpd.socket, wake_r], [], [])
            if wake_r in readable:
                return
            httpd._handle_request_noblock()     # accepts and starts the handler thread

    def _close(self):
        httpd, self._httpd = self._httpd, None
        if httpd is not None:
            try:
                self._wake_w.send(b"x")
            except OSError:
                pass
            self._thread.join(5)
            httpd.server_close()
            self._wake_r.close()
            self._wake_w.close()

    def down(self):
        """Stop listening: connection attempts are refused."""
        self._close()

    def up(self):
        """Listen again on the same port."""
        if self._httpd is None:
            self._open(self.port)

    @property
    def listening(self):
        return self._httpd is not None

    # ---- modes and accounts -------------------------------------------------------------
    @staticmethod
    def _check_mode(mode, arg):
        if mode not in MODES:
            raise CommandError("unknown mode %r; modes: %s" % (mode, ", ".join(MODES)))
        if MODES[mode] and (arg is None or not 0 <= float(arg) <= MAX_WAIT):
            raise CommandError("mode %s needs a number of seconds (0..%g)" % (mode, MAX_WAIT))

    def set_mode(self, mode, arg=None, times=None, location=None):
        """Switch the answer mode; with times=N it applies to the next N requests only.
        A redirect mode answers with its status and location as the Location header (the
        request's own path when None). A request at the path of a location that has one
        starting with "/" (an absolute path or URL) is answered as in normal mode (the service
        has moved there) and does not count towards times; a relative location like "v2"
        moves with each request, so every request is redirected."""
        self._check_mode(mode, arg)
        if location is not None:
            if not mode.startswith("redirect-"):
                raise CommandError("location=... goes with a redirect mode only")
            if not location or any(ord(c) <= 0x20 or ord(c) == 0x7f for c in location):
                raise CommandError("location must be a URL without spaces or control characters")
        with self._lock:
            self.mode, self.mode_arg, self.mode_times = mode, arg, times
            self.mode_location = location

    def _take_mode(self, path):
        """(mode, arg, location) for a request at path, counting it towards times."""
        with self._lock:
            mode, arg, location = self.mode, self.mode_arg, self.mode_location
            if mode.startswith("redirect-") and location is not None:
                target = urllib.parse.urlsplit(location)
                if (target.path.startswith("/") and
                        target.path + ("?" + target.query if target.query else "") == path):
                    return "normal", None, None
            if self.mode_times is not None:
                self.mode_times -= 1
                if self.mode_times <= 0:
                    self.mode, self.mode_arg, self.mode_times = "normal", None, None
                    self.mode_location = None
            return mode, arg, location

    def add_account(self, callid, callsecret, **fields):
        acct = {"callsecret": callsecret}
        for key in ACCOUNT_KEYS:
            acct[key] = fields.get(key, "")
        with self._lock:
            self.accounts[callid] = acct

    def _lookup(self, callid_raw, secret_raw):
        """(account or None, code, msg)."""
        with self._lock:
            accounts = dict(self.accounts)
        if callid_raw is None or secret_raw is None:
            return None, 1000, "callid and callsecret are required"
        for callid in candidates(callid_raw):
            acct = accounts.get(callid)
            if acct is None:
                continue
            if acct.get("callsecret") in candidates(secret_raw):
                return acct, 0, ""
            return None, 1001, "wrong callsecret"
        return None, 1002, "unknown callid"

    # ---- requests -----------------------------------------------------------------------
    def _handle(self, h):
        body = h._read_body()
        if body is None:
            return
        callid_raw, secret_raw = parse_form(body)
        mode, arg, location = self._take_mode(h.path)
        rec = {"time": time.time(), "method": h.command, "path": h.path,
               "content_type": h.headers.get("Content-Type", ""),
               "body": body.decode("utf-8", "replace"), "body_hex": body.hex(),
               "callid": None if callid_raw is None else callid_raw.decode("utf-8", "replace"),
               "callsecret": (None if secret_raw is None
                              else secret_raw.decode("utf-8", "replace")),
               "mode": mode}
        with self._lock:
            rec["index"] = len(self._records)
            self._records.append(rec)
            self._lock.notify_all()
        self.log.info("POST %s callid=%r mode=%s", h.path, rec["callid"], mode)
        acct, code, msg = self._lookup(callid_raw, secret_raw)

        if mode == "hang":
            self._hang(h)
            return
        if mode == "slow":
            if self.stop_requested.wait(float(arg)):
                return
            mode = "normal"
        if mode == "http-500":
            h._reply(500, "internal server error", "text/plain")
            return
        if mode.startswith("redirect-"):
            h._reply(int(mode[len("redirect-"):]), "moved", "text/plain",
                     {"Location": location if location is not None else h.path})
            return
        if mode == "empty":
            h._reply(200, b"")
            return
        if mode == "error":
            h._reply(200, {"status": "error", "code": 1001, "msg": "login refused"})
            return
        if mode == "error-bare":
            h._reply(200, {"status": "error"})
            return
        if mode == "garbage":
            h._reply(200, "<html><body>502 Bad Gateway</body></html>", "text/html")
            return
        if mode == "garbage-pwd":
            pwd = acct["pwd"] if acct else "garbagePwd42"
            h._reply(200, '{"status":"success","data":{"ims":"x","pwd":"%s",' % pwd)
            return
        if mode == "nostatus":
            h._reply(200, {"result": "ok", "data": self._data(acct)})
            return
        if acct is None:
            h._reply(200, {"status": "error", "code": code, "msg": msg})
            return
        data = self._data(acct)
        status = "success"
        if mode == "nodata":
            h._reply(200, {"status": "success"})
            return
        if mode == "wrong-types":
            data["ims"] = int(data["ims"]) if data["ims"].isdigit() else 12345
            data["company_id"] = 100
        elif mode == "missing-member":
            del data["display"]
        elif mode == "upper":
            status = "SUCCESS"
        h._reply(200, {"status": status, "data": data})

    @staticmethod
    def _data(acct):
        if acct is None:
            return {}
        return {k: acct.get(k, "") for k in ACCOUNT_KEYS}

    def _hang(self, h):
        """Hold the request without answering until the client closes its end, the simulator
        stops, or HANG_LIMIT passes. Checks twice a second; no busy loop."""
        deadline = time.monotonic() + HANG_LIMIT
        sock = h.connection
        while not self.stop_requested.is_set() and time.monotonic() < deadline:
            try:
                readable, _, _ = select.select([sock], [], [], 0.5)
                if readable and not sock.recv(1, socket.MSG_PEEK):
                    break
            except OSError:
                break
        h.close_connection = True

    # ---- records ------------------------------------------------------------------------
    def records(self, since=0):
        with self._lock:
            return list(self._records[since:])

    def clear(self):
        with self._lock:
            self._records.clear()

    def wait_requests(self, n=1, since=0, timeout=5.0):
        """Wait until at least n requests have been recorded from index since on; returns the
        n-th (or None on time-out)."""
        deadline = time.monotonic() + min(float(timeout), MAX_WAIT)
        with self._lock:
            while len(self._records) - since < n:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.stop_requested.is_set():
                    return None
                self._lock.wait(remaining)
            return self._records[since + n - 1]

    # ---- control commands ---------------------------------------------------------------
    def cmd_status(self, opts, rest):
        """status: port, listening, mode, record count."""
        with self._lock:
            return {"port": self.port, "listening": self.listening, "mode": self.mode,
                    "mode_arg": self.mode_arg, "mode_times": self.mode_times,
                    "mode_location": self.mode_location,
                    "records": len(self._records), "accounts": sorted(self.accounts)}

    def cmd_mode(self, opts, rest):
        """mode NAME [SECONDS] [times=N] [location=URL]: answer mode (normal, error, error-bare, garbage, garbage-pwd, nostatus, nodata, wrong-types, missing-member, upper, slow N, hang, http-500, empty, redirect-301|302|303|307|308 [location=URL])."""
        words = rest.split()
        name = opts.get("name") or (words[0] if words else "")
        arg = opts.get("seconds") if "seconds" in opts else (words[1] if len(words) > 1 else None)
        if arg is not None:
            try:
                arg = float(arg)
            except ValueError:
                raise CommandError("seconds must be a number")
        times = opt_int(opts, "times", None, 1)
        location = opts.get("location")
        if location is not None and not isinstance(location, str):
            raise CommandError("location must be a string")
        self.set_mode(name, arg, times, location)
        return {"mode": name, "mode_arg": arg, "mode_times": times, "mode_location": location}

    def cmd_account(self, opts, rest):
        """account add callid=X callsecret=Y [company_id= id6d= ims= pwd= display=] | account del callid=X: edit the account table."""
        action = rest.strip() or opts.get("action", "")
        callid = opts.get("callid")
        if not isinstance(callid, str):
            raise CommandError("callid=... is required")
        if action == "add":
            secret = opts.get("callsecret")
            if not isinstance(secret, str):
                raise CommandError("callsecret=... is required")
            fields = {k: str(opts.get(k, "")) for k in ACCOUNT_KEYS}
            self.add_account(callid, secret, **fields)
            return {"callid": callid}
        if action == "del":
            with self._lock:
                existed = self.accounts.pop(callid, None) is not None
            return {"deleted": existed}
        raise CommandError("account add|del ...")

    def cmd_accounts(self, opts, rest):
        """accounts: the account table (secrets included: it is test data)."""
        with self._lock:
            return {"accounts": {k: dict(v) for k, v in self.accounts.items()}}

    def cmd_records(self, opts, rest):
        """records [since=N]: the requests received from index N on."""
        since = opt_int(opts, "since", 0, 0)
        recs = self.records(since)
        return {"records": recs, "next": since + len(recs)}

    def cmd_clear(self, opts, rest):
        """clear: forget the recorded requests; indexes restart at 0."""
        self.clear()
        return {}

    def cmd_wait(self, opts, rest):
        """wait [n=K] [since=N] [timeout=T]: wait until K requests (default 1) arrived from index N on."""
        n = opt_int(opts, "n", 1, 1)
        since = opt_int(opts, "since", 0, 0)
        timeout = opt_float(opts, "timeout", 5.0)
        rec = self.wait_requests(n, since, timeout)
        if rec is None:
            raise CommandError("timeout")
        return {"record": rec}

    def cmd_down(self, opts, rest):
        """down: stop listening (connection refused)."""
        self.down()
        return {"listening": False}

    def cmd_up(self, opts, rest):
        """up: listen again on the same port."""
        try:
            self.up()
        except OSError as e:
            raise CommandError("cannot listen on port %d again: %s" % (self.port, e))
        return {"listening": True, "port": self.port}


def main(argv=None):
    def make(args):
        accounts = None
        if args.accounts:
            with open(args.accounts) as f:
                accounts = json.load(f)
        return LoginService(host=args.host, port=args.port, control_port=args.control_port,
                            accounts=accounts, mode=args.mode, mode_arg=args.mode_arg)

    def extra(parser):
        parser.add_argument("--accounts", help="JSON file: {callid: {callsecret, company_id, "
                                               "id6d, ims, pwd, display}} (default: built-in)")
        parser.add_argument("--mode", default="normal", choices=sorted(MODES),
                            help="answer mode at start")
        parser.add_argument("--mode-arg", type=float, help="seconds for mode slow")

    return run_main(make, "Login service simulator", argv, extra)


if __name__ == "__main__":
    sys.exit(main())
