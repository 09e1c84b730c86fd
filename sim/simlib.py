"""Shared plumbing of the simulators: the line-based control port, the command-line runner
and the ready file.

Control protocol (one TCP connection may carry any number of commands):

    request:  one line, either   OP [key=value ...] [rest of the line]
                            or   {"op": "OP", "key": value, ...}      (a JSON object)
    reply:    one line of JSON, always with "ok": true or "ok": false and "error": "..."

In the text form, the words after OP that look like key=value are options; the text after
the last option is handed to the command as it stands ("rest"), so a JSON body with spaces
needs no quoting. The JSON form carries the rest as "rest" (or "body", see the commands).
"""
import argparse
import json
import logging
import os
import re
import select
import signal
import socket
import sys
import threading
import time

MAX_LINE = 4 * 1024 * 1024      # longest control line accepted (raw hex of big packets)
MAX_WAIT = 120.0                # upper bound for any "timeout=" so no command blocks for ever
SEND_TIMEOUT = 30.0             # longest wait for a peer to take what is sent to it

_OPTION = re.compile(r"([A-Za-z_][A-Za-z0-9_\-]*)=(\S*)")


class CommandError(Exception):
    """A control command that cannot be carried out; its text becomes the reply's "error"."""


def parse_line(line):
    """Split one control line into (op, options, rest). Raises CommandError on bad JSON."""
    text = line.strip()
    if not text:
        raise CommandError("empty command")
    if text.startswith("{"):
        try:
            obj = json.loads(text)
        except ValueError as e:
            raise CommandError("bad JSON command: %s" % e)
        if not isinstance(obj, dict) or not isinstance(obj.get("op"), str):
            raise CommandError('a JSON command needs a string "op"')
        opts = {k: v for k, v in obj.items() if k not in ("op", "rest")}
        rest = obj.get("rest", "")
        if not isinstance(rest, str):
            raise CommandError('"rest" must be a string')
        return obj["op"], opts, rest
    parts = text.split(None, 1)
    op = parts[0]
    rest = parts[1] if len(parts) > 1 else ""
    opts = {}
    while rest:
        m = _OPTION.match(rest)
        if not m or (m.end() < len(rest) and not rest[m.end()].isspace()):
            break
        opts[m.group(1)] = m.group(2)
        rest = rest[m.end():].lstrip()
    return op, opts, rest


def opt_int(opts, name, default=None, lo=None, hi=None):
    if name not in opts:
        return default
    value = opts[name]
    try:
        n = int(value)
    except (TypeError, ValueError):
        raise CommandError("%s must be an integer, got %r" % (name, value))
    if (lo is not None and n < lo) or (hi is not None and n > hi):
        raise CommandError("%s out of range: %d" % (name, n))
    return n


def opt_float(opts, name, default=None, lo=0.0, hi=MAX_WAIT):
    if name not in opts:
        return default
    value = opts[name]
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise CommandError("%s must be a number, got %r" % (name, value))
    if x != x or x < lo or x > hi:
        raise CommandError("%s out of range: %r (allowed %g..%g)" % (name, value, lo, hi))
    return x


def opt_bool(opts, name, default=None):
    if name not in opts:
        return default
    value = opts[name]
    if isinstance(value, bool):
        return value
    text = str(value).lower()
    if text in ("1", "on", "true", "yes"):
        return True
    if text in ("0", "off", "false", "no"):
        return False
    raise CommandError("%s must be on or off, got %r" % (name, value))


def bool_word(rest, default=True):
    """Argument of an on/off command such as "silent off"; empty means default."""
    word = rest.strip().lower()
    if not word:
        return default
    if word in ("1", "on", "true", "yes"):
        return True
    if word in ("0", "off", "false", "no"):
        return False
    raise CommandError("expected on or off, got %r" % rest.strip())


class ControlServer:
    """Line-based TCP control port. Each line is parsed and handed to dispatch(op, opts, rest),
    whose dict (or CommandError) becomes the one-line JSON reply. One thread per connection.
    A connection may sit idle between commands for as long as its client likes (a test keeps
    one open throughout); a reply that the client does not take within SEND_TIMEOUT drops
    the connection, and stop() shuts every connection down, which ends its thread."""

    def __init__(self, dispatch, host, port, name):
        self._dispatch = dispatch
        self._name = name
        self._lock = threading.Lock()
        self._conns = set()
        self._stopping = False
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._thread = threading.Thread(target=self._accept_loop, name=name + "-control",
                                        daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        with self._lock:
            self._stopping = True
            conns = list(self._conns)
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        for c in conns:
            _shutdown(c)
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(5)

    def _accept_loop(self):
        try:
            while True:
                readable, _, _ = select.select([self._sock, self._wake_r], [], [])
                if self._wake_r in readable:
                    break
                try:
                    conn, _ = self._sock.accept()
                except OSError:
                    continue
                with self._lock:
                    if self._stopping:
                        conn.close()
                        break
                    self._conns.add(conn)
                threading.Thread(target=self._serve, args=(conn,), daemon=True,
                                 name=self._name + "-control-conn").start()
        finally:
            self._sock.close()
            self._wake_r.close()
            self._wake_w.close()

    def _serve(self, conn):
        log = logging.getLogger(self._name)
        parts, size = [], 0         # the line under way, in pieces (long hex lines)
        try:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                if b"\n" not in data:
                    parts.append(data)
                    size += len(data)
                    if size > MAX_LINE:
                        log.warning("control line longer than %d bytes, closing", MAX_LINE)
                        try:
                            send_all(conn, b'{"ok": false, "error": "line too long"}\n')
                        except OSError:
                            pass
                        break
                    continue
                parts.append(data)
                buf = b"".join(parts)
                parts, size = [], 0
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    reply, after = self.run_line(line.decode("utf-8", "replace"))
                    try:
                        send_all(conn, reply.encode("ascii") + b"\n")
                    except OSError:
                        return
                    finally:
                        if after:
                            after()
                    if self._stopping:
                        return
                if buf:
                    parts, size = [buf], len(buf)
        finally:
            with self._lock:
                self._conns.discard(conn)
            conn.close()

    def handle_line(self, line):
        reply, after = self.run_line(line)
        if after:
            after()
        return reply

    def run_line(self, line):
        """Returns (reply text, action to run once the reply is on its way or None)."""
        log = logging.getLogger(self._name)
        after = None
        if not line.strip():
            return json.dumps({"ok": False, "error": "empty command"}), None
        try:
            op, opts, rest = parse_line(line)
            log.debug("control: %s %s", op, opts)
            result = self._dispatch(op, opts, rest)
            result = dict(result or {})
            after = result.pop("_after", None)
            reply = {"ok": True}
            reply.update(result)
        except CommandError as e:
            reply = {"ok": False, "error": str(e)}
        except Exception as e:  # a fault in a command must not kill the control port
            log.exception("control command failed: %r", line[:200])
            reply = {"ok": False, "error": "internal error: %s" % e}
        return json.dumps(reply, ensure_ascii=True), after


def send_all(sock, data, timeout=None):
    """Send all of data without ever blocking on the socket: each part goes out once select
    says there is room, and the whole send gives up after timeout seconds (a peer that
    stopped reading, or a connection nobody reports closed); None means SEND_TIMEOUT.
    Raises OSError on failure, socket.timeout at the deadline; how much went out is then
    unknown, so the caller drops the connection."""
    deadline = time.monotonic() + (SEND_TIMEOUT if timeout is None else timeout)
    view = memoryview(data)
    while view:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("send timed out (the peer does not read)")
        _, writable, _ = select.select([], [sock], [], min(remaining, 0.5))
        if not writable:
            continue
        try:
            n = sock.send(view, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            continue
        view = view[n:]


def _shutdown(sock, how=socket.SHUT_RDWR):
    try:
        sock.shutdown(how)
    except OSError:
        pass


class SimBase:
    """Common life cycle: a control port whose commands are the methods named cmd_<op>
    (a '-' in op becomes '_'). Subclasses implement _start_service/_stop_service."""

    NAME = "sim"
    # Commands whose text after the leading options is taken as it stands (a packet body,
    # hex). Every other command also takes key=value words found later in the line.
    RAW_REST = ("send", "raw")

    def __init__(self, host="127.0.0.1", control_port=0):
        self.host = host
        self._control_port_wanted = control_port
        self._control = None
        self._stop_lock = threading.Lock()
        self._stopped = False
        # Set when somebody asked the simulator to end (signal, "quit", stop()).
        self.stop_requested = threading.Event()
        self.log = logging.getLogger(self.NAME)

    @property
    def control_port(self):
        return self._control.port if self._control else None

    def start(self):
        self._start_service()
        if self._control_port_wanted is not None:
            self._control = ControlServer(self.dispatch, self.host, self._control_port_wanted,
                                          self.NAME)
            self._control.start()
        return self

    def stop(self):
        """Idempotent; a second caller waits until the first has finished."""
        self.stop_requested.set()
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
            if self._control:
                self._control.stop()
            self._stop_service()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def dispatch(self, op, opts, rest):
        method = getattr(self, "cmd_" + op.replace("-", "_").lower(), None)
        if method is None:
            raise CommandError("unknown command %r (try: help)" % op)
        if op.lower() not in self.RAW_REST and rest:
            words = []
            for word in rest.split():
                m = _OPTION.fullmatch(word)
                if m:
                    opts.setdefault(m.group(1), m.group(2))
                else:
                    words.append(word)
            rest = " ".join(words)
        return method(opts, rest)

    def control(self, line):
        """Run one control line in-process and return the reply as a dict."""
        if self._control:
            return json.loads(self._control.handle_line(line))
        try:
            op, opts, rest = parse_line(line)
            result = dict(self.dispatch(op, opts, rest) or {})
        except CommandError as e:
            return {"ok": False, "error": str(e)}
        after = result.pop("_after", None)
        reply = {"ok": True}
        reply.update(result)
        if after:
            after()
        return reply

    # Commands every simulator has.
    def cmd_ping(self, opts, rest):
        """ping: answers {"ok": true, "pong": true}."""
        return {"pong": True}

    def cmd_quit(self, opts, rest):
        """quit: stop the simulator (the process exits)."""
        def later():
            threading.Thread(target=self.stop, daemon=True).start()
        return {"quitting": True, "_after": later}

    def cmd_help(self, opts, rest):
        """help: list the commands."""
        names = sorted(n for n in dir(self) if n.startswith("cmd_"))
        return {"commands": [(getattr(self, n).__doc__ or n[4:]).strip().splitlines()[0]
                             for n in names]}


def write_ready_file(path, info):
    """Write info as JSON to path atomically: readers see the whole file or none."""
    directory = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(directory, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    with open(tmp, "w") as f:
        json.dump(info, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def run_main(make_sim, description, argv=None, extra_args=None):
    """Command-line entry: parse the common options, start the simulator made by
    make_sim(args), write the ready file, run until SIGTERM/SIGINT or "quit"."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="data port, 0 = any free one")
    parser.add_argument("--control-port", type=int, default=0,
                        help="control port, 0 = any free one")
    parser.add_argument("--ready-file", help='write {"port": P, "control_port": C} here when ready')
    parser.add_argument("--log-level", default="INFO",
                        help="DEBUG, INFO, WARNING or ERROR (log goes to stderr)")
    if extra_args:
        extra_args(parser)
    args = parser.parse_args(argv)
    logging.basicConfig(level=getattr(logging, args.log_level.upper(), logging.INFO),
                        format="%(asctime)s %(name)s %(levelname)s %(message)s", stream=sys.stderr)
    sim = make_sim(args)

    def on_signal(signum, frame):
        sim.stop_requested.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    sim.start()
    info = {"port": sim.port, "control_port": sim.control_port}
    if args.ready_file:
        write_ready_file(args.ready_file, info)
    logging.getLogger(sim.NAME).info("ready: %s", json.dumps(info))
    # Waking twice a second keeps signal delivery prompt; the event is set by a signal or "quit".
    while not sim.stop_requested.wait(0.5):
        pass
    sim.stop()
    return 0


def control_client(argv=None):
    """python3 sim/simlib.py [--host H] PORT COMMAND...: send each COMMAND as one control
    line and print each reply line. With no COMMAND, send the lines of standard input."""
    parser = argparse.ArgumentParser(description="Send control commands to a simulator")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--timeout", type=float, default=130.0,
                        help="seconds to wait for each reply")
    parser.add_argument("port", type=int)
    parser.add_argument("commands", nargs="*")
    args = parser.parse_args(argv)
    lines = args.commands or [line.rstrip("\n") for line in sys.stdin if line.strip()]
    ok = True
    with socket.create_connection((args.host, args.port), timeout=args.timeout) as s:
        f = s.makefile("rwb")
        for line in lines:
            f.write(line.encode("utf-8") + b"\n")
            f.flush()
            reply = f.readline()
            if not reply:
                print("connection closed", file=sys.stderr)
                return 1
            text = reply.decode("utf-8", "replace").rstrip("\n")
            print(text)
            try:
                ok = ok and bool(json.loads(text).get("ok"))
            except ValueError:
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(control_client())
