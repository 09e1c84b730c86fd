#!/usr/bin/env python3
"""Dial server simulator: the TCP peer of the dial client's server connection.

It speaks the dial protocol with its own codec (90-byte big-endian header + JSON body),
serves one client at a time (a new connection replaces the old one), acknowledges the
client's requests, records every packet it receives, and lets a test or a person drive
it through a line-based control port. See sim/README.md, section "Dial server".

    python3 sim/dial_server.py --host 127.0.0.1 --port 0 --control-port 0 --ready-file F
"""
import binascii
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simlib import (CommandError, SimBase, bool_word, opt_bool, opt_float,  # noqa: E402
                    opt_int, run_main, MAX_WAIT)

# ---------------------------------------------------------------------------------------
# Codec. Written independently of the client: offsets and sizes straight from the wire
# layout. All integers big-endian.
#   0 u32 header_len (90) | 4 u8 version (1) | 5 3 bytes reserved | 8 36 login_uuid
#   44 36 PacketID | 80 u16 direction | 82 u16 body_kind | 84 2 status | 86 u32 body_len
# ---------------------------------------------------------------------------------------
HEADER = struct.Struct(">IB3s36s36sHH2sI")
HEADER_LEN = 90
assert HEADER.size == HEADER_LEN

REQUEST = 1
RESPONSE = 2
DEFAULT_MAX_BODY = 16 * 1024 * 1024     # a larger announced body is treated as a broken stream


class ProtocolError(Exception):
    pass


def field36(value):
    """A 36-byte text field: str or bytes, zero-padded when short, cut when long."""
    if isinstance(value, str):
        value = value.encode("latin-1")
    return bytes(value[:36]).ljust(36, b"\0")


def field2(value):
    if isinstance(value, str):
        value = value.encode("latin-1")
    return bytes(value[:2]).ljust(2, b"\0")


def encode_packet(body=b"", login_uuid="", packet_id="", direction=REQUEST, body_kind=1,
                  status="ok", header_len=HEADER_LEN, version=1, body_len=None):
    """Wire bytes of one packet. body is bytes or str (UTF-8). body_len can be forced to a
    wrong value for garbage tests; by default it is the body's length."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    if body_len is None:
        body_len = len(body)
    header = HEADER.pack(header_len, version, b"\0\0\0", field36(login_uuid),
                         field36(packet_id), direction, body_kind, field2(status), body_len)
    return header + body


def encode_response(request_header):
    """The acknowledgement of a request: its 90 header bytes with direction 2, status "ok"
    and body_len 0 (login_uuid, PacketID and body_kind are kept)."""
    h = bytearray(request_header[:HEADER_LEN])
    h[80:82] = struct.pack(">H", RESPONSE)
    h[84:86] = b"ok"
    h[86:90] = b"\0\0\0\0"
    return bytes(h)


def _reject_constant(name):
    raise ValueError("not JSON: " + name)


class Packet:
    """One decoded packet; header fields as read, body as bytes."""

    __slots__ = ("header", "header_len", "version", "reserved", "login_uuid", "packet_id",
                 "direction", "body_kind", "status", "body_len", "body")

    def __init__(self, header, body):
        (self.header_len, self.version, self.reserved, login_uuid, packet_id, self.direction,
         self.body_kind, status, self.body_len) = HEADER.unpack(header)
        self.header = bytes(header)
        self.login_uuid = login_uuid.decode("latin-1")
        self.packet_id = packet_id.decode("latin-1")
        self.status = status.decode("latin-1")
        self.body = bytes(body)

    @property
    def raw(self):
        return self.header + self.body

    def json(self):
        """The parsed body, or None when it is not strict JSON (NaN and Infinity are not:
        control replies must stay parsable by strict readers)."""
        try:
            return json.loads(self.body.decode("utf-8"), parse_constant=_reject_constant)
        except (UnicodeDecodeError, ValueError):
            return None

    def cmd(self):
        obj = self.json()
        if isinstance(obj, dict) and isinstance(obj.get("cmd"), str):
            return obj["cmd"]
        return None


class Decoder:
    """Cuts a byte stream into packets. Chunks may split a packet anywhere."""

    def __init__(self, max_body=DEFAULT_MAX_BODY):
        self.max_body = max_body
        self._buf = bytearray()

    def feed(self, data):
        self._buf += data
        out = []
        while len(self._buf) >= HEADER_LEN:
            body_len = struct.unpack_from(">I", self._buf, 86)[0]
            if body_len > self.max_body:
                raise ProtocolError("announced body of %d bytes exceeds the limit of %d"
                                    % (body_len, self.max_body))
            total = HEADER_LEN + body_len
            if len(self._buf) < total:
                break
            out.append(Packet(self._buf[:HEADER_LEN], self._buf[HEADER_LEN:total]))
            del self._buf[:total]
        return out

    @property
    def pending(self):
        return len(self._buf)


def decode_all(data):
    """Packets of a complete byte string; raises ProtocolError if bytes are left over."""
    d = Decoder()
    packets = d.feed(data)
    if d.pending:
        raise ProtocolError("%d bytes left after the last whole packet" % d.pending)
    return packets


# ---------------------------------------------------------------------------------------
# Server
# ---------------------------------------------------------------------------------------
class _Conn:
    def __init__(self, sock, number, peer):
        self.sock = sock
        self.number = number
        self.peer = peer
        self.send_lock = threading.Lock()
        self.closing = False
        self.rst = False


class DialServer(SimBase):
    """The simulator as an object: start() runs it on background threads, stop() ends it.
    control_port=None runs it without a control port (drive it through the methods)."""

    NAME = "dial_server"
    SEND_TIMEOUT = 5.0
    FILTER_KEYS = ("cmd", "direction", "body_kind", "status", "packet_id", "login_uuid",
                   "conn", "event")

    def __init__(self, host="127.0.0.1", port=0, control_port=0, silent=False,
                 refuse_logins=False, no_read=False, ack_status="ok", answer_all=True,
                 max_body=DEFAULT_MAX_BODY, rcvbuf=None):
        super().__init__(host, control_port)
        self._port_wanted = port
        self.port = None
        self.silent = silent
        self.refuse_logins = refuse_logins
        self._no_read = no_read
        self.ack_status = ack_status
        self.answer_all = answer_all
        self.max_body = max_body
        self.rcvbuf = rcvbuf
        self._cond = threading.Condition()
        self._records = []          # packets received, in order (dicts)
        self._events = []           # connect / close / error / down / up
        self._sent = []             # packets sent, in order (dicts)
        self._conn = None
        self._conn_count = 0
        self._last_login_uuid = None
        self._listener = None
        self._wake_r = self._wake_w = None
        self._accept_thread = None
        self._readers = []

    # ---- life cycle -------------------------------------------------------------------
    def _start_service(self):
        self._open_listener(self._port_wanted)

    def _stop_service(self):
        self._close_listener()
        self.drop()
        with self._cond:
            self._cond.notify_all()     # waiters see stop_requested and give up
        for t in list(self._readers):
            t.join(5)

    def _open_listener(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        try:
            sock.bind((self.host, port))
            sock.listen(8)
        except OSError:
            sock.close()
            raise
        self.port = sock.getsockname()[1]
        self._listener = sock
        self._wake_r, self._wake_w = socket.socketpair()
        self._accept_thread = threading.Thread(
            target=self._accept_loop, args=(sock, self._wake_r, self._wake_w),
            name="dial-accept", daemon=True)
        self._accept_thread.start()
        self.log.info("listening on %s:%d", self.host, self.port)

    def _close_listener(self):
        if self._listener is None:
            return
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        self._accept_thread.join(5)
        self._listener = None

    @property
    def listening(self):
        return self._listener is not None

    def _accept_loop(self, listener, wake_r, wake_w):
        try:
            while True:
                readable, _, _ = select.select([listener, wake_r], [], [])
                if wake_r in readable:
                    return
                try:
                    sock, peer = listener.accept()
                except OSError:
                    continue
                self._adopt(sock, peer)
        finally:
            listener.close()
            wake_r.close()
            wake_w.close()

    def _adopt(self, sock, peer):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._cond:
            old = self._conn
            self._conn_count += 1
            conn = _Conn(sock, self._conn_count, peer)
            self._conn = conn
            self._event("connect", conn.number, "%s:%d" % peer[:2])
        if old is not None:
            self.log.info("connection %d replaces connection %d", conn.number, old.number)
            self._close_conn(old)
        self.log.info("client connected from %s:%d (connection %d)", peer[0], peer[1],
                      conn.number)
        t = threading.Thread(target=self._read_loop, args=(conn,), daemon=True,
                             name="dial-conn-%d" % conn.number)
        self._readers = [r for r in self._readers if r.is_alive()] + [t]
        t.start()

    def _close_conn(self, conn, rst=False):
        """Ask the reader of conn to close it. With rst the close resets the connection."""
        with self._cond:
            if conn.closing:
                return
            conn.closing = True
            conn.rst = rst
            self._cond.notify_all()
        if rst:
            try:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
            except OSError:
                pass
            how = socket.SHUT_RD    # wakes the reader without sending a FIN
        else:
            how = socket.SHUT_RDWR
        try:
            conn.sock.shutdown(how)
        except OSError:
            pass

    def _read_loop(self, conn):
        decoder = Decoder(self.max_body)
        reason = "closed by the client"
        try:
            while True:
                with self._cond:
                    while self._no_read and not conn.closing:
                        self._cond.wait()
                    if conn.closing:
                        reason = "closed by the server"
                        break
                try:
                    data = conn.sock.recv(65536)
                except OSError as e:
                    reason = "receive error: %s" % e
                    break
                if not data:
                    if conn.closing:
                        reason = "closed by the server"
                    break
                try:
                    packets = decoder.feed(data)
                except ProtocolError as e:
                    self.log.warning("connection %d: %s; closing it", conn.number, e)
                    with self._cond:
                        self._event("error", conn.number, str(e))
                    reason = "closed by the server after a protocol error"
                    break
                for p in packets:
                    self._on_packet(conn, p)
        finally:
            with self._cond:
                if self._conn is conn:
                    self._conn = None
                conn.closing = True
                self._event("close", conn.number, reason)
            try:
                conn.sock.close()
            except OSError:
                pass
            self.log.info("connection %d %s", conn.number, reason)

    def _on_packet(self, conn, p):
        rec = {
            "conn": conn.number, "time": time.time(),
            "header_len": p.header_len, "version": p.version, "reserved": p.reserved.hex(),
            "login_uuid": p.login_uuid, "packet_id": p.packet_id, "direction": p.direction,
            "body_kind": p.body_kind, "status": p.status, "body_len": p.body_len,
            "body": p.body.decode("utf-8", "replace"), "json": p.json(), "cmd": p.cmd(),
            "raw": p.raw.hex(),
        }
        with self._cond:
            rec["index"] = len(self._records)
            self._records.append(rec)
            self._last_login_uuid = p.login_uuid
            self._cond.notify_all()
        self.log.info("connection %d: received %s %s %s", conn.number,
                      {1: "request", 2: "response"}.get(p.direction, "direction %d" % p.direction),
                      p.packet_id.rstrip("\0"), rec["body"][:200])
        if p.direction != REQUEST or self.silent:
            return
        if rec["cmd"] == "login" and self.refuse_logins:
            self.log.info("login not answered (refuse-logins)")
            return
        if not self.answer_all and rec["cmd"] not in ("login", "quit", "tget"):
            return
        response = bytearray(encode_response(p.header))
        response[84:86] = field2(self.ack_status)
        try:
            self._send(conn, bytes(response), "response")
        except CommandError as e:
            self.log.warning("response not sent: %s", e)

    def _event(self, name, conn_number, detail=""):
        # caller holds self._cond
        self._events.append({"index": len(self._events), "time": time.time(), "event": name,
                             "conn": conn_number, "detail": detail})
        self._cond.notify_all()

    def _send(self, conn, data, what):
        """Send all of data within SEND_TIMEOUT; never blocks for ever on a peer that does
        not read. Raises CommandError on failure."""
        deadline = time.monotonic() + self.SEND_TIMEOUT
        with conn.send_lock:
            started = time.time()
            view = memoryview(data)
            while view:
                if conn.closing:
                    raise CommandError("connection closed")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise CommandError("send timed out (the client does not read)")
                try:
                    _, writable, _ = select.select([], [conn.sock], [], remaining)
                    if not writable:
                        continue
                    n = conn.sock.send(view, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    continue
                except (OSError, ValueError) as e:
                    raise CommandError("send failed: %s" % e)
                view = view[n:]
        sent_at = time.time()  # before the lock, which the reader may hold for a while
        with self._cond:
            self._sent.append({"index": len(self._sent), "time": sent_at, "started": started,
                               "conn": conn.number, "what": what, "raw": data.hex()})

    def _current(self):
        with self._cond:
            conn = self._conn
        if conn is None or conn.closing:
            raise CommandError("no client connected")
        return conn

    # ---- API for tests (the control commands call these) ------------------------------
    @property
    def no_read(self):
        return self._no_read

    @no_read.setter
    def no_read(self, value):
        with self._cond:
            self._no_read = bool(value)
            self._cond.notify_all()

    @property
    def connected(self):
        with self._cond:
            return self._conn is not None and not self._conn.closing

    @property
    def connections(self):
        with self._cond:
            return self._conn_count

    def send_command(self, body, kind=1, status="ok", packet_id=None, login_uuid=None,
                     direction=REQUEST):
        """Send a server request to the connected client; returns the PacketID used.
        body: str, bytes, or a JSON value (dict/list) which is written compactly."""
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
        if packet_id is None:
            packet_id = str(uuid.uuid4())
        if login_uuid is None:
            with self._cond:
                login_uuid = self._last_login_uuid
            if login_uuid is None:
                login_uuid = str(uuid.uuid4())
        data = encode_packet(body, login_uuid=login_uuid, packet_id=packet_id,
                             direction=direction, body_kind=kind, status=status)
        self._send(self._current(), data, "request")
        return packet_id

    def send_raw(self, data):
        self._send(self._current(), bytes(data), "raw")

    MAX_BURST = 10000

    def send_burst(self, body, n, every=0.0, status="ok", kind=1):
        """Send n requests with the same body, each with a fresh PacketID, `every` seconds
        apart (0: back to back); returns their PacketIDs in order. The whole burst lasts at
        most MAX_WAIT seconds. Stops early when the client goes (the ids sent so far are
        returned) and fails only when not even the first could be sent."""
        n = int(n)
        every = float(every)
        if not 1 <= n <= self.MAX_BURST:
            raise CommandError("n out of range: %d (1..%d)" % (n, self.MAX_BURST))
        if every < 0 or every * (n - 1) > MAX_WAIT:
            raise CommandError("a burst may last at most %.0f seconds" % MAX_WAIT)
        ids = []
        start = time.monotonic()
        for i in range(n):
            if i and every:
                # Paced from the start of the burst, so slow sends do not stretch it.
                if self.stop_requested.wait(max(0.0, start + i * every - time.monotonic())):
                    break
            try:
                ids.append(self.send_command(body, kind=kind, status=status))
            except CommandError:
                if not ids:
                    raise
                break
        return ids

    def drop(self, rst=False):
        """Close the client's connection now (FIN, or RST with rst=True). Returns whether
        there was one."""
        with self._cond:
            conn = self._conn
        if conn is None:
            return False
        self._close_conn(conn, rst)
        return True

    def down(self):
        """Server gone: stop listening (connects are refused) and drop the client."""
        if self._listener is not None:
            self._close_listener()
        dropped = self.drop()
        with self._cond:
            self._event("down", 0)
        return dropped

    def up(self):
        """Listen again on the same port."""
        if self._listener is None:
            self._open_listener(self.port)
            with self._cond:
                self._event("up", 0)

    def records(self, since=0):
        with self._cond:
            return list(self._records[since:])

    def events(self, since=0):
        with self._cond:
            return list(self._events[since:])

    def sent(self, since=0):
        with self._cond:
            return list(self._sent[since:])

    def clear(self):
        """Forget the records (packets received, events, packets sent); indexes restart at 0."""
        with self._cond:
            self._records.clear()
            self._events.clear()
            self._sent.clear()

    @classmethod
    def _matches(cls, item, filters):
        for key, want in filters.items():
            if str(item.get(key)) != str(want):
                return False
        return True

    def count(self, since=0, **filters):
        """How many packets (or events, with event=NAME) at index >= since match every
        filter; same filters as wait_for."""
        unknown = set(filters) - set(self.FILTER_KEYS)
        if unknown:
            raise CommandError("unknown filter(s): %s" % ", ".join(sorted(unknown)))
        with self._cond:
            source = self._events if "event" in filters else self._records
            return sum(1 for r in source[since:] if self._matches(r, filters))

    def wait_for(self, timeout=5.0, since=0, n=1, **filters):
        """Wait until n packets (or events, with event=NAME) at index >= since match every
        filter; returns the n-th, or None on time-out. Filters: cmd, direction, body_kind,
        status, packet_id, login_uuid, conn; event (connect, close, error, down, up)."""
        unknown = set(filters) - set(self.FILTER_KEYS)
        if unknown:
            raise CommandError("unknown filter(s): %s" % ", ".join(sorted(unknown)))
        timeout = min(float(timeout), MAX_WAIT)
        deadline = time.monotonic() + timeout
        source = self._events if "event" in filters else self._records
        with self._cond:
            while True:
                hits = [r for r in source[since:] if self._matches(r, filters)]
                if len(hits) >= n:
                    return hits[n - 1]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.stop_requested.is_set():
                    return None
                self._cond.wait(remaining)

    def wait_connections(self, count, timeout=5.0):
        """Wait until count connections have been accepted in all (and the latest is open)."""
        deadline = time.monotonic() + min(float(timeout), MAX_WAIT)
        with self._cond:
            while not (self._conn_count >= count and self._conn is not None
                       and not self._conn.closing):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.stop_requested.is_set():
                    return False
                self._cond.wait(remaining)
            return True

    def status(self):
        with self._cond:
            return {"port": self.port, "listening": self._listener is not None,
                    "connected": self._conn is not None and not self._conn.closing,
                    "conn": self._conn.number if self._conn else None,
                    "connections": self._conn_count, "records": len(self._records),
                    "events": len(self._events), "sent": len(self._sent),
                    "silent": self.silent, "refuse_logins": self.refuse_logins,
                    "no_read": self._no_read, "ack_status": self.ack_status,
                    "answer_all": self.answer_all, "login_uuid": self._last_login_uuid}

    # ---- control commands ---------------------------------------------------------------
    def cmd_status(self, opts, rest):
        """status: port, listening, connected, connection count, record counts and modes."""
        return self.status()

    def cmd_send(self, opts, rest):
        """send [kind=1|2] [status=ok|no] [id=PACKETID] [uuid=LOGIN_UUID] [hex=BODYHEX] BODY: send a server request; replies {"packet_id": ...}."""
        kind = opt_int(opts, "kind", 1, 0, 0xFFFF)
        status = str(opts.get("status", "ok"))
        if len(status.encode("latin-1", "replace")) != 2:
            raise CommandError("status must be two characters")
        direction = opt_int(opts, "direction", REQUEST, 0, 0xFFFF)
        body = opts.get("body", rest)
        if "hex" in opts:
            try:
                body = binascii.unhexlify(str(opts["hex"]))
            except (binascii.Error, ValueError) as e:
                raise CommandError("bad hex: %s" % e)
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
        pid = self.send_command(body, kind=kind, status=status, packet_id=opts.get("id"),
                                login_uuid=opts.get("uuid"), direction=direction)
        return {"packet_id": pid}

    def cmd_raw(self, opts, rest):
        """raw HEX: send these bytes to the client as they are (garbage tests)."""
        text = "".join(str(opts.get("hex", rest)).split())
        try:
            data = binascii.unhexlify(text)
        except (binascii.Error, ValueError) as e:
            raise CommandError("bad hex: %s" % e)
        if not data:
            raise CommandError("no bytes given")
        self.send_raw(data)
        return {"bytes": len(data)}

    def cmd_burst(self, opts, rest):
        """burst n=K [every=S] [status=ok|no] [kind=1|2] BODY: K requests with BODY, each with a fresh PacketID, S seconds apart; replies {"packet_ids": [...], "sent": count}."""
        n = opt_int(opts, "n", None, 1, self.MAX_BURST)
        if n is None:
            raise CommandError("burst needs n=K")
        every = opt_float(opts, "every", 0.0)
        kind = opt_int(opts, "kind", 1, 0, 0xFFFF)
        status = str(opts.get("status", "ok"))
        if len(status.encode("latin-1", "replace")) != 2:
            raise CommandError("status must be two characters")
        body = opts.get("body", rest)
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
        ids = self.send_burst(body, n, every=every, status=status, kind=kind)
        return {"packet_ids": ids, "sent": len(ids)}

    def cmd_count(self, opts, rest):
        """count [cmd=X] [direction=D] [status=S] [conn=C] [event=E] [since=N]: how many records (or events) match, without fetching them."""
        if rest.strip():
            raise CommandError("bad filter %r (use key=value)" % rest.strip())
        since = opt_int(opts, "since", 0, 0)
        filters = {k: v for k, v in opts.items() if k != "since"}
        return {"count": self.count(since, **filters)}

    def cmd_records(self, opts, rest):
        """records [since=N]: packets received from index N on (all by default)."""
        since = opt_int(opts, "since", 0, 0)
        recs = self.records(since)
        return {"records": recs, "next": since + len(recs)}

    def cmd_events(self, opts, rest):
        """events [since=N]: connection events (connect, close, error, down, up)."""
        since = opt_int(opts, "since", 0, 0)
        evs = self.events(since)
        return {"events": evs, "next": since + len(evs)}

    def cmd_sent(self, opts, rest):
        """sent [since=N]: packets the simulator sent (responses, requests, raw bytes)."""
        since = opt_int(opts, "since", 0, 0)
        items = self.sent(since)
        return {"sent": items, "next": since + len(items)}

    def cmd_clear(self, opts, rest):
        """clear: forget records, events and sent packets."""
        self.clear()
        return {}

    def cmd_wait(self, opts, rest):
        """wait [cmd=X] [direction=D] [status=S] [packet_id=P] [event=E] [since=N] [n=K] [timeout=T]: wait for a matching record."""
        timeout = opt_float(opts, "timeout", 5.0)
        since = opt_int(opts, "since", 0, 0)
        n = opt_int(opts, "n", 1, 1)
        if "connections" in opts:
            count = opt_int(opts, "connections", 1, 1)
            if not self.wait_connections(count, timeout):
                raise CommandError("timeout waiting for connection %d" % count)
            return {"connections": self.connections}
        if rest.strip():
            raise CommandError("bad filter %r (use key=value)" % rest.strip())
        filters = {k: v for k, v in opts.items() if k not in ("timeout", "since", "n")}
        hit = self.wait_for(timeout=timeout, since=since, n=n, **filters)
        if hit is None:
            raise CommandError("timeout")
        return {"record": hit} if "event" not in filters else {"event": hit}

    def _toggle(self, attr, rest, opts):
        value = opt_bool(opts, "on", None)
        if value is None:
            value = bool_word(rest)
        if attr == "no_read":
            self.no_read = value
        else:
            setattr(self, attr, value)
        return {attr: value}

    def cmd_silent(self, opts, rest):
        """silent [on|off]: answer nothing (still read and record)."""
        return self._toggle("silent", rest, opts)

    def cmd_refuse_logins(self, opts, rest):
        """refuse-logins [on|off]: do not answer login requests (others still answered)."""
        return self._toggle("refuse_logins", rest, opts)

    def cmd_no_read(self, opts, rest):
        """no-read [on|off]: stop reading from the client's socket (its sends back up)."""
        return self._toggle("no_read", rest, opts)

    def cmd_answer_all(self, opts, rest):
        """answer-all [on|off]: on (default) answers every request; off only login, quit, tget."""
        return self._toggle("answer_all", rest, opts)

    def cmd_ack_status(self, opts, rest):
        """ack-status ok|no|XX: the status letters of the responses this server sends."""
        word = rest.strip() or str(opts.get("status", ""))
        if len(word.encode("latin-1", "replace")) != 2:
            raise CommandError("status must be two characters")
        self.ack_status = word
        return {"ack_status": word}

    def cmd_rcvbuf(self, opts, rest):
        """rcvbuf BYTES: receive buffer size for the next connections (0 = system default)."""
        try:
            size = int(rest.strip() or opts.get("size", ""))
        except ValueError:
            raise CommandError("rcvbuf needs a byte count")
        if size < 0:
            raise CommandError("rcvbuf needs a byte count")
        self.rcvbuf = size or None
        if self._listener is not None and size:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
        return {"rcvbuf": size}

    def cmd_drop(self, opts, rest):
        """drop [rst]: close the client's connection now (FIN; "rst" resets it)."""
        rst = rest.strip().lower() == "rst" or bool(opt_bool(opts, "rst", False))
        return {"dropped": self.drop(rst)}

    def cmd_down(self, opts, rest):
        """down: stop listening (connects refused) and drop the client."""
        return {"dropped": self.down()}

    def cmd_up(self, opts, rest):
        """up: listen again on the same port."""
        try:
            self.up()
        except OSError as e:
            raise CommandError("cannot listen on port %d again: %s" % (self.port, e))
        return {"port": self.port}


def main(argv=None):
    def make(args):
        return DialServer(host=args.host, port=args.port, control_port=args.control_port,
                          silent=args.silent, refuse_logins=args.refuse_logins)

    def extra(parser):
        parser.add_argument("--silent", action="store_true", help="start in silent mode")
        parser.add_argument("--refuse-logins", action="store_true",
                            help="start without answering login requests")

    return run_main(make, "Dial server simulator", argv, extra)


if __name__ == "__main__":
    sys.exit(main())
