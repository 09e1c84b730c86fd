"""A small network of namespaces on one machine: an agent's PC behind a home NAT router,
a hotspot router the PC can move to, and a provider network behind both (Python 3 stdlib,
iproute2 and nftables; root).

    agent  lan0 192.168.77.10 --- lan 192.168.77.1  home     wan 10.201.0.2 ---+
           wlan0 172.20.77.10 --- lan 172.20.77.1   hotspot  wan 10.202.0.2 ---+-- provider
                                                                    10.201.0.1, 10.202.0.1
                                                                    services on 10.200.0.1

Both routers masquerade what leaves their wan side, drop what arrives there without a
mapping (as a home router does) and keep a UDP mapping and an established TCP one only
nat_timeout seconds, so a binding expires in seconds, not minutes. The agent starts on
the home network; its wlan0 is down until move_to_hotspot(). Every address lives inside
the namespaces made here; nothing touches the machine's own network.

    lab = Lab(nat_timeout=10)
    try:
        with lab.provider.entered():      # sockets and processes made here live there
            ...                           # registrar, simulators on Lab.PROVIDER
        with lab.agent.entered():
            ...                           # the client
        lab.change_public_address()
    finally:
        lab.close()

Namespaces are named PREFIX<pid>-<n>-<role>: close() kills what still runs inside them
and deletes them, atexit closes what a test left open, and every new Lab first sweeps the
namespaces of runs whose process is gone (killed by a time-out, say). `python3 natlab.py
--sweep` does only that.
"""

import atexit
import contextlib
import ctypes
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

PREFIX = "dcnat"
CLONE_NEWNET = 0x40000000

AGENT_HOME = "192.168.77.10"
HOME_LAN = "192.168.77.1"
AGENT_HOTSPOT = "172.20.77.10"
HOTSPOT_LAN = "172.20.77.1"
HOME_PUBLIC = "10.201.0.2"
HOME_PUBLIC_NEXT = "10.201.0.3"     # the home router's address after change_public_address()
HOTSPOT_PUBLIC = "10.202.0.2"
PROVIDER = "10.200.0.1"

_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count(1)
_open_labs = set()
_lock = threading.Lock()


def _program(name):
    path = shutil.which(name)
    if path:
        return path
    for folder in ("/usr/sbin", "/sbin", "/usr/local/sbin"):
        if os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    return None


def _run(argv, input=None, check=True):
    r = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=20,
                       stdin=None if input is not None else subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
    return r


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


class Netns:
    """One named network namespace (ip netns), its loopback up."""

    def __init__(self, name):
        self.name = name
        _run([_program("ip"), "netns", "add", name])
        self.ip("link", "set", "lo", "up")

    def ip(self, *args, check=True):
        return _run([_program("ip"), "-n", self.name] + list(args), check=check)

    def run(self, *argv, input=None, check=True):
        """A short command inside the namespace."""
        return _run([_program("ip"), "netns", "exec", self.name] + list(argv), input=input, check=check)

    def sysctl(self, key, value):
        with self.entered():
            with open("/proc/sys/" + key.replace(".", "/"), "w") as f:
                f.write(str(value))

    @contextlib.contextmanager
    def entered(self):
        """Moves the calling thread into the namespace for the block. Sockets opened and
        processes and threads started in the block stay in it; the thread comes back."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            target = os.open("/run/netns/" + self.name, os.O_RDONLY | os.O_CLOEXEC)
            try:
                _setns(target)
            finally:
                os.close(target)
            try:
                yield self
            finally:
                _setns(own)
        finally:
            os.close(own)

    def pids(self):
        r = _run([_program("ip"), "netns", "pids", self.name], check=False)
        return [int(p) for p in r.stdout.split() if p.isdigit()]


def _kill_inside(name):
    """SIGKILL to every process still inside namespace name (ours: only this lab starts
    processes there), then waits up to 5 s for them to go."""
    r = _run([_program("ip"), "netns", "pids", name], check=False)
    pids = [int(p) for p in r.stdout.split() if p.isdigit()]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if _running(p)]
        if pids:
            time.sleep(0.05)


def _running(pid):
    """True while pid exists and is not a zombie (a child of ours that nobody reaped yet
    has left its namespace all the same)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _delete(name):
    _kill_inside(name)
    _run([_program("ip"), "netns", "del", name], check=False)


def _our_namespaces():
    """[(name, owner pid)] of this lab's namespaces on the machine."""
    r = _run([_program("ip"), "netns", "list"], check=False)
    out = []
    for line in r.stdout.splitlines():
        m = re.match(r"(%s(\d+)-\S+)" % PREFIX, line.strip())
        if m:
            out.append((m.group(1), int(m.group(2))))
    return out


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep():
    """Deletes the namespaces of earlier runs whose process is gone; returns their names."""
    gone = [name for name, pid in _our_namespaces() if pid != os.getpid() and not _alive(pid)]
    for name in gone:
        _delete(name)
    return gone


def unavailable():
    """Why the lab cannot run on this machine, or None when it can."""
    if not sys.platform.startswith("linux"):
        return "network namespaces exist on Linux only"
    if os.geteuid() != 0:
        return "the NAT lab needs root (network namespaces, nftables)"
    for prog in ("ip", "nft"):
        if not _program(prog):
            return "%s is not installed (iproute2, nftables)" % prog
    name = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        probe = Netns(name)
    except (RuntimeError, OSError) as e:
        return "cannot create a network namespace: %s" % e
    try:
        probe.run(_program("nft"), "-f", "-", input=_ROUTER_RULES % {"wan": "lo", "lan": "lo"})
        with probe.entered():
            pass
    except (RuntimeError, OSError) as e:
        return "cannot set up a NAT router in a namespace: %s" % e
    finally:
        _delete(name)
    return None


# A home router: masquerade towards wan; from wan only what belongs to a mapping.
_ROUTER_RULES = """
table ip nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "%(wan)s" masquerade
    }
}
table ip filter {
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "%(wan)s" ct state established,related accept
        iifname "%(wan)s" drop
    }
    chain forward {
        type filter hook forward priority filter; policy drop;
        iifname "%(lan)s" oifname "%(wan)s" accept
        iifname "%(wan)s" ct state established,related accept
    }
}
"""


class Lab:
    """The network above, built at once; close() (or the context manager) removes it."""

    PROVIDER = PROVIDER

    def __init__(self, nat_timeout=10):
        sweep()
        self.tag = "%s%d-%d" % (PREFIX, os.getpid(), next(_counter))
        self.nat_timeout = nat_timeout
        self.namespaces = []
        with _lock:
            _open_labs.add(self)
        _on_sigterm_close()
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _ns(self, role):
        ns = Netns("%s-%s" % (self.tag, role))
        self.namespaces.append(ns)
        return ns

    def _link(self, a, a_name, a_addr, b, b_name, b_addr):
        # Made inside a and moved straight to b: the machine's own namespace never sees it.
        a.ip("link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns", b.name)
        for ns, name, addr in ((a, a_name, a_addr), (b, b_name, b_addr)):
            if addr:
                ns.ip("addr", "add", addr, "dev", name)
            ns.ip("link", "set", name, "up")

    def _build(self):
        self.agent = self._ns("agent")
        self.home = self._ns("home")
        self.hotspot = self._ns("hotspot")
        self.provider = self._ns("provider")
        self._link(self.agent, "lan0", AGENT_HOME + "/24", self.home, "lan", HOME_LAN + "/24")
        self._link(self.home, "wan", HOME_PUBLIC + "/24", self.provider, "home", "10.201.0.1/24")
        self._link(self.hotspot, "wan", HOTSPOT_PUBLIC + "/24", self.provider, "hotspot", "10.202.0.1/24")
        # The agent's second card: linked to the hotspot, down until the move.
        self.hotspot.ip("link", "add", "lan", "type", "veth", "peer", "name", "wlan0", "netns", self.agent.name)
        self.hotspot.ip("addr", "add", HOTSPOT_LAN + "/24", "dev", "lan")
        self.hotspot.ip("link", "set", "lan", "up")
        self.agent.ip("route", "add", "default", "via", HOME_LAN)
        self.provider.ip("addr", "add", PROVIDER + "/32", "dev", "lo")
        for router, upstream in ((self.home, "10.201.0.1"), (self.hotspot, "10.202.0.1")):
            router.ip("route", "add", "default", "via", upstream)
            router.run(_program("nft"), "-f", "-", input=_ROUTER_RULES % {"wan": "wan", "lan": "lan"})
            router.sysctl("net.ipv4.ip_forward", 1)
            for key in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream",
                        "nf_conntrack_tcp_timeout_established"):
                router.sysctl("net.netfilter." + key, self.nat_timeout)

    # ---- events ------------------------------------------------------------------------

    def change_public_address(self):
        """The home router's provider gives it a new public address (HOME_PUBLIC_NEXT):
        every mapping of the old one is gone, the PC's own address stays."""
        self.home.ip("addr", "del", HOME_PUBLIC + "/24", "dev", "wan")
        self.home.ip("addr", "add", HOME_PUBLIC_NEXT + "/24", "dev", "wan")
        self.home.ip("route", "replace", "default", "via", "10.201.0.1")
        if _program("conntrack"):
            self.home.run(_program("conntrack"), "-F", check=False)

    def move_to_hotspot(self):
        """The PC leaves the home network (its address there is gone) and joins the
        hotspot: a new local address, a new router, a new public address."""
        self.agent.ip("addr", "flush", "dev", "lan0")
        self.agent.ip("link", "set", "lan0", "down")
        self.agent.ip("link", "set", "wlan0", "up")
        self.agent.ip("addr", "add", AGENT_HOTSPOT + "/24", "dev", "wlan0")
        self.agent.ip("route", "replace", "default", "via", HOTSPOT_LAN)

    def block_provider_port(self, port):
        """Drops every packet to port (UDP and TCP) at the provider: a registrar that is
        unreachable but keeps what it knows."""
        self.provider.run(_program("nft"), "-f", "-", input="""
table ip outage {
    chain input {
        type filter hook input priority filter; policy accept;
        udp dport %d drop
        tcp dport %d drop
    }
}
""" % (port, port))

    def unblock_provider_port(self):
        self.provider.run(_program("nft"), "delete", "table", "ip", "outage", check=False)

    def mappings(self, router="home"):
        """The router's conntrack table as text (for a failure message), "" without the
        conntrack tool."""
        if not _program("conntrack"):
            return ""
        return getattr(self, router).run(_program("conntrack"), "-L", check=False).stdout

    # ---- life --------------------------------------------------------------------------

    def close(self):
        """Kills what still runs inside the namespaces and deletes them."""
        for ns in reversed(self.namespaces):
            _delete(ns.name)
        self.namespaces = []
        with _lock:
            _open_labs.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _on_sigterm_close():
    """A SIGTERM (a runner giving up on the test) closes the open labs before the process
    ends, where nobody else has claimed the signal."""
    if threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        return

    def on_term(signum, frame):
        _close_all()
        os._exit(128 + signum)
    signal.signal(signal.SIGTERM, on_term)


@atexit.register
def _close_all():
    with _lock:
        labs = list(_open_labs)
    for lab in labs:
        lab.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["--sweep"]:
        if os.geteuid() == 0 and _program("ip"):
            for name in sweep():
                print("removed stale namespace", name)
        sys.exit(0)
    why = unavailable()
    print(why or "the NAT lab can run here")
    sys.exit(1 if why else 0)
