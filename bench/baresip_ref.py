"""baresip (Debian's baresip-core) as the reference user agent of the SIP figures: started
on 127.0.0.1 with a folder of its own, registered at the same Kamailio as the dial client,
commanded over its TCP control module (netstring-framed JSON), so that a figure of the
client and the same figure of baresip come from one run on one machine.

Only loopback; every wait is bounded; the process is stopped by stop()."""
import json
import os
import shutil
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Baresip:
    def __init__(self, workdir, registrar, user, password, source_wav):
        self.exe = shutil.which("baresip")
        if not self.exe:
            raise FileNotFoundError("baresip")
        self.dir = os.path.join(workdir, "baresip")
        os.makedirs(self.dir, exist_ok=True)
        self.ctrl_port = free_port()
        host, port = registrar
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("poll_method epoll\n"
                    "net_interface 127.0.0.1\n"
                    "sip_listen 127.0.0.1:%d\n"
                    "audio_player aufile,%s\n"
                    "audio_source aufile,%s\n"
                    "audio_alert aufile,%s\n"
                    "rtp_ports 30000-30999\n"
                    "module_path /usr/lib/baresip/modules\n"
                    "module g711.so\n"
                    "module aufile.so\n"
                    "module_app account.so\n"
                    "module_app menu.so\n"
                    "module_app ctrl_tcp.so\n"
                    "ctrl_tcp_listen 127.0.0.1:%d\n"
                    % (free_port(), os.path.join(self.dir, "heard.wav"), source_wav,
                       os.path.join(self.dir, "alert.wav"), self.ctrl_port))
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write("<sip:%s@%s:%d>;auth_pass=%s;regint=600;audio_codecs=PCMU\n"
                    % (user, host, port, password))
        open(os.path.join(self.dir, "contacts"), "w").close()
        self.log = open(os.path.join(self.dir, "out.log"), "wb")
        self.proc = subprocess.Popen([self.exe, "-f", self.dir], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.ctrl = None
        deadline = time.monotonic() + 10
        while self.ctrl is None:
            try:
                self.ctrl = socket.create_connection(("127.0.0.1", self.ctrl_port), timeout=5)
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    with open(os.path.join(self.dir, "out.log"), errors="replace") as f:
                        raise RuntimeError("baresip's control port did not open:\n" + f.read()[-2000:])
                time.sleep(0.05)
        self.ctrl.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.token = 0

    @property
    def pid(self):
        return self.proc.pid

    def command(self, name, params=""):
        """Sends one command; returns the wall time just before its bytes went out (as the
        dial server simulator stamps its commands)."""
        self.token += 1
        body = json.dumps({"command": name, "params": params, "token": str(self.token)}).encode()
        data = b"%d:%s," % (len(body), body)
        started = time.time()
        self.ctrl.sendall(data)
        return started

    def stop(self):
        if self.ctrl is not None:
            try:
                self.command("quit")
            except OSError:
                pass
            self.ctrl.close()
            self.ctrl = None
        if self.proc.poll() is None:
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
