"""A hostile SIP peer for the tests: a host that is not the registrar (by default another
loopback address, 127.0.0.2) sends the client requests of its own making, malformed ones
too, floods it with datagrams, or opens many TCP connections to it. Python 3 stdlib only;
every operation is bounded by a deadline or a count and closes what it opened."""
import os
import socket
import time

STRANGER = "127.0.0.2"


def request(method, ruri, host, port, *, user="friendly-scanner", via=True, cseq=True,
            content_length=None, body=b"", to_tag=None, extra=()):
    """The bytes of a SIP request as a scanner writes it: Via (unless via is False) naming
    host:port, From user, CSeq (unless cseq is False), and Content-Length (the body's own
    length unless content_length is given)."""
    branch = "z9hG4bK" + os.urandom(6).hex()
    lines = ["%s %s SIP/2.0" % (method, ruri)]
    if via:
        lines.append("Via: SIP/2.0/UDP %s:%d;branch=%s;rport" % (host, port, branch))
    lines.append("From: \"%s\" <sip:%s@%s>;tag=%s" % (user, user, host, os.urandom(4).hex()))
    lines.append("To: <%s>%s" % (ruri, ";tag=" + to_tag if to_tag else ""))
    lines.append("Call-ID: %s@%s" % (os.urandom(8).hex(), host))
    if cseq:
        lines.append("CSeq: 1 %s" % method)
    lines.append("Contact: <sip:%s@%s:%d>" % (user, host, port))
    lines.append("Max-Forwards: 70")
    lines.extend(extra)
    if body:
        lines.append("Content-Type: application/sdp")
    lines.append("Content-Length: %d" % (len(body) if content_length is None else content_length))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def offer(host, port=40000):
    """An SDP offer of PCMU at host:port."""
    return ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" % (host, host, port)).encode()


class UdpPeer:
    """A UDP socket of the peer on host (any port), sending to target (host, port)."""

    def __init__(self, target, host=STRANGER):
        self.target = target
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.host, self.port = self.sock.getsockname()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, ruri, **kwargs):
        return request(method, ruri, self.host, self.port, **kwargs)

    def send(self, data):
        self.sock.sendto(data, self.target)

    def responses(self, seconds):
        """The first lines of the answers that arrive within seconds."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                return out
            out.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))

    def final(self, seconds):
        """The first final answer's first line within seconds, or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for line in self.responses(min(0.2, max(deadline - time.monotonic(), 0.01))):
                parts = line.split()
                if len(parts) > 1 and parts[1].isdigit() and int(parts[1]) >= 200:
                    return line
        return None

    def flood(self, make, seconds, batch=64):
        """Sends make() datagrams as fast as the socket takes them for seconds (a new one per
        batch, so that each is a new request); returns how many went out. Answers are read
        and thrown away as they come, so that they do not hold the socket back."""
        self.sock.setblocking(False)
        sent = 0
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                data = make()
                for _ in range(batch):
                    try:
                        self.sock.sendto(data, self.target)
                        sent += 1
                    except (BlockingIOError, InterruptedError):
                        break
                try:
                    while True:
                        self.sock.recvfrom(65536)
                except (BlockingIOError, InterruptedError):
                    pass
        finally:
            self.sock.setblocking(True)
        return sent


def open_connections(target, count, host=STRANGER, seconds=10.0):
    """Up to count TCP connections from host to target, opened within seconds; the sockets
    (the caller closes them). A connection the far side closes at once still counts as
    opened: what matters is what the far side keeps."""
    socks = []
    deadline = time.monotonic() + seconds
    try:
        while len(socks) < count and time.monotonic() < deadline:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((host, 0))
            s.settimeout(max(0.05, min(1.0, deadline - time.monotonic())))
            try:
                s.connect(target)
            except OSError:
                s.close()
                continue
            socks.append(s)
    except BaseException:
        close_all(socks)
        raise
    return socks


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def closed_by_peer(socks, seconds=2.0):
    """How many of socks the far side has closed (end of stream or reset) within seconds."""
    closed = set()
    deadline = time.monotonic() + seconds
    while len(closed) < len(socks) and time.monotonic() < deadline:
        for i, s in enumerate(socks):
            if i in closed:
                continue
            s.settimeout(0.005)
            try:
                if s.recv(1) == b"":
                    closed.add(i)
            except socket.timeout:
                pass
            except OSError:
                closed.add(i)
    return len(closed)
