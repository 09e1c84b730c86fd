#!/usr/bin/env python3
"""The HTTP client's footprint: runs the program dc_bench_http_footprint (a process with
only the utility library) many times, in the mode that only sets the HTTP client up and in
the mode that also posts once over plain HTTP to loopback, and prints the medians of its
resident memory, shared objects mapped and wall time from start to exit, beside /bin/true
started the same way.

    python3 bench/http_footprint.py [--build-dir build/release] [--runs 20]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(command, runs):
    walls, figures = [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        out = subprocess.run(command, capture_output=True, text=True, timeout=30)
        walls.append(time.perf_counter() - t0)
        m = re.search(r"rss_kib=(\d+) libs=(\d+) main_ms=([\d.]+) openssl=(\d)", out.stdout)
        if m:
            figures.append(tuple(float(v) for v in m.groups()))
    return walls, figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--program", help="the footprint program (default: in --build-dir)")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    runs = min(max(args.runs, 3), 200)
    program = args.program or os.path.join(args.build_dir, "bench", "dc_bench_http_footprint")
    if not os.path.exists(program):
        sys.exit("http_footprint: %s not found (build dc_bench_http_footprint)" % program)
    ref, _ = run(["/bin/true"], runs)
    print("program: %s" % program)
    for mode in ("init", "post"):
        walls, figures = run([program, mode], runs)
        if not figures:
            print("%-5s no figures (did the program fail?)" % mode)
            continue
        med = lambda i: statistics.median(f[i] for f in figures)  # noqa: E731
        print("%-5s resident %.1f MB  shared objects %d  start->exit median %.1f ms (main->figures %.2f ms)"
              "  libssl mapped %s   (n=%d)"
              % (mode, med(0) / 1024.0, med(1), statistics.median(walls) * 1000.0, med(2),
                 "yes" if med(3) else "no", len(figures)))
    print("reference: /bin/true start->exit median %.1f ms" % (statistics.median(ref) * 1000.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
