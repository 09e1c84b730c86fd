#!/usr/bin/env python3
"""Run one command with simulators started on free loopback ports.

    with_sims.py login dial voice -- COMMAND [ARGS...]

Each named simulator is started as

    python3 sim/<name>_*.py --host 127.0.0.1 --port 0 --control-port 0 --ready-file FILE

and must write {"port": P, "control_port": C} to FILE once it listens. The command then
runs with DC_SIM_<NAME>_PORT and DC_SIM_<NAME>_CONTROL set (NAME in upper case), and
the simulators are stopped when it ends. The exit status is the command's.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = {
    "login": "login_service.py",
    "dial": "dial_server.py",
    "voice": "voice_switch.py",
}


def start(name, workdir):
    ready = os.path.join(workdir, name + ".ready")
    proc = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "sim", SCRIPTS[name]),
         "--host", "127.0.0.1", "--port", "0", "--control-port", "0", "--ready-file", ready],
        stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("simulator %s exited with %s" % (name, proc.returncode))
        try:
            with open(ready) as f:
                info = json.load(f)
            return proc, info
        except (OSError, ValueError):
            time.sleep(0.02)
    proc.kill()
    raise RuntimeError("simulator %s did not get ready" % name)


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    cut = argv.index("--")
    names, command = argv[:cut], [a for a in argv[cut + 1:] if a]
    env = dict(os.environ)
    procs = []
    with tempfile.TemporaryDirectory() as workdir:
        try:
            for name in names:
                proc, info = start(name, workdir)
                procs.append(proc)
                env["DC_SIM_%s_PORT" % name.upper()] = str(info["port"])
                env["DC_SIM_%s_CONTROL" % name.upper()] = str(info["control_port"])
            return subprocess.call(command, env=env)
        finally:
            for proc in procs:
                proc.terminate()
            for proc in procs:
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
