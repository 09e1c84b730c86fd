#!/usr/bin/env python3
"""Assembles the figures of one ./dev bench run (the outputs in DIR) into one table: every
figure of the build design's measuring section, its reference measured in the same run,
the ratio and the goal. Usage: table.py DIR"""
import json
import os
import re
import sys


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def grab(text, pattern):
    m = re.search(pattern, text)
    return tuple(float(g) for g in m.groups()) if m else None


def main():
    d = sys.argv[1]
    rows = []  # figure, measured, reference, ratio, goal, verdict

    def row(name, measured, reference, ratio, goal, ok):
        verdict = "-" if ok is None else ("ok" if ok else "ABOVE GOAL")
        rows.append((name, measured, reference, ratio, goal, verdict))

    missing = "not measured"
    e2e, callout = read(os.path.join(d, "e2e.txt")), read(os.path.join(d, "callout.txt"))
    ack = grab(e2e, r"request -> acknowledgement\s+median ([\d.]+) ms\s+p99 ([\d.]+) ms")
    echo = grab(e2e, r"loopback echo round trip\s+median ([\d.]+) ms\s+p99 ([\d.]+) ms")
    if ack and echo:
        for i, label in ((0, "median"), (1, "p99")):
            r = ack[i] / echo[i]
            row("request -> ack on the wire, %s" % label, "%.3f ms" % ack[i],
                "echo %.3f ms" % echo[i], "%.2fx" % r, "<= 1.25x (never > 2x)", r <= 1.25)
    else:
        row("request -> ack on the wire", missing, "", "", "<= 1.25x", None)
    co = grab(callout, r"callout -> CAAS_CallAudio\s+median ([\d.]+) ms\s+p99 ([\d.]+) ms")
    cecho = grab(callout, r"loopback echo round trip\s+median ([\d.]+) ms\s+p99 ([\d.]+) ms")
    if co and cecho:
        for i, label in ((0, "median"), (1, "p99")):
            r = co[i] / cecho[i]
            row("callout -> CAAS_CallAudio, %s" % label, "%.3f ms" % co[i], "echo %.3f ms" % cecho[i],
                "%.2fx" % r, "<= 2x", r <= 2.0)
    else:
        row("callout -> CAAS_CallAudio", missing, "", "", "<= 2x", None)

    try:
        with open(os.path.join(d, "protocol.json")) as f:
            bench = {b["name"]: b for b in json.load(f)["benchmarks"]}
    except (OSError, ValueError, KeyError):
        bench = {}
    for size, label in ((104, "heartbeat-sized (104 B)"), (4096, "4 KiB")):
        dec, mem = bench.get("BM_AssemblerDecode/%d" % size), bench.get("BM_Memcpy/%d" % size)
        if dec and mem:
            unit = dec.get("time_unit", "")
            r = dec["real_time"] / mem["real_time"]
            row("assembler decode, %s" % label, "%.3f %s" % (dec["real_time"], unit),
                "memcpy %.3f %s" % (mem["real_time"], mem.get("time_unit", "")), "%.2fx" % r, "<= 5x", r <= 5.0)
        else:
            row("assembler decode, %s" % label, missing, "", "", "<= 5x", None)

    idle = grab(e2e, r"idle CPU\s+([\d.]+) CPU-seconds over ([\d.]+) s")
    row("idle CPU, logged in + heartbeating", "%.3f CPU-s / %.0f s" % idle if idle else missing, "-", "-",
        "<= 0.02 CPU-s / 20 s", (idle[0] <= 0.02) if idle else None)
    rss = grab(e2e, r"resident memory, idle\s+([\d.]+) MB")
    row("resident memory, idle", "%.1f MB" % rss if rss else missing, "-", "-", "<= 6 MB",
        (rss[0] <= 6.0) if rss else None)
    # Start -> command window ready: the goal holds for any engine.
    true = grab(e2e, r"reference: /bin/true\s+median ([\d.]+) ms")
    for label, pattern in (("engine = switch", r"start -> window ready\s+median ([\d.]+) ms\s+max ([\d.]+) ms"),
                           ("engine = sip", r"start -> window ready, engine = sip\s+median ([\d.]+) ms\s+max ([\d.]+) ms")):
        start = grab(e2e, pattern)
        row("start -> command window ready, %s" % label,
            "%.1f ms (max %.1f)" % start if start else missing,
            "/bin/true %.1f ms" % true[0] if true else "-", "-", "<= 20 ms", (start[0] <= 20.0) if start else None)
    ex = grab(e2e, r"exit command -> gone\s+median ([\d.]+) ms")
    row("exit command -> process gone", "%.1f ms" % ex if ex else missing, "-", "-", "<= 20 ms",
        (ex[0] <= 20.0) if ex else None)

    cx = read(os.path.join(d, "connect_exit.txt"))
    cex = grab(cx, r"exit during a connect to a silent address -> gone\s+median ([\d.]+) ms\s+max ([\d.]+) ms")
    cidle = grab(cx, r"reference: exit while idle -> gone\s+median ([\d.]+) ms")
    row("exit during a connect to a silent address -> gone", "%.1f ms (max %.1f)" % cex if cex else missing,
        "idle exit %.1f ms" % cidle if cidle else "-", "-", "< 100 ms", (cex[1] < 100.0) if cex else None)

    # The HTTP client alone (a process with only the utility library, after one post over
    # plain HTTP): its share of the resident memory and start time; no goal of its own.
    hf = read(os.path.join(d, "http_footprint.txt"))
    hpost = grab(hf, r"post\s+resident ([\d.]+) MB\s+shared objects (\d+)\s+start->exit median ([\d.]+) ms")
    htrue = grab(hf, r"reference: /bin/true start->exit median ([\d.]+) ms")
    row("HTTP client alone, after a post: resident", "%.1f MB, %d shared objects" % hpost[:2] if hpost else missing,
        "-", "-", "-", None)
    row("HTTP client alone, after a post: start -> exit", "%.1f ms" % hpost[2] if hpost else missing,
        "/bin/true %.1f ms" % htrue[0] if htrue else "-", "-", "-", None)

    # The SIP engine (bench/sip_figures.py): the goals of the whole client with engine = sip.
    sip = read(os.path.join(d, "sip.txt"))
    for label, key in (("idle, before login", "idle \\(before login\\)"), ("registered", "registered"),
                       ("in a call", "in a call")):
        m = grab(sip, r"sip resident memory, %s\s+([\d.]+) MB\s+private ([\d.]+) MB" % key)
        row("SIP: resident memory, whole client, %s" % label,
            "%.2f MB (private %.2f)" % m if m else missing, "-", "-", "<= 8 MB", (m[0] <= 8.0) if m else None)
    idle = grab(sip, r"sip idle CPU, registered\s+([\d.]+) CPU-seconds over ([\d.]+) s\s+\(schedstat ([\d.]+) ms, (\d+) context")
    row("SIP: idle CPU, registered, 30 s",
        "%.3f CPU-s / %.0f s (%.2f ms run, %d switches)" % idle if idle else missing, "-", "-", "0.00 CPU-s",
        (round(idle[2] / 1000.0, 2) <= 0.0) if idle else None)
    inv = grab(sip, r"sip callout on the wire -> INVITE at the far party\s+median ([\d.]+) ms")
    own = grab(sip, r"callout -> INVITE at Kamailio \(the client's own\)\s+median ([\d.]+) ms")
    row("SIP: callout on the wire -> INVITE at the far party, median", "%.3f ms" % inv if inv else missing,
        "at Kamailio %.3f ms" % own if own else "-", "-", "<= 1 ms", (inv[0] <= 1.0) if inv else None)
    reg = grab(sip, r"sip login command -> registered at Kamailio\s+median ([\d.]+) ms")
    http = grab(sip, r"login service simulator, POST round trip alone\s+median ([\d.]+) ms")
    row("SIP: login command -> registered at Kamailio, median", "%.3f ms" % reg if reg else missing,
        "login service alone %.3f ms" % http if http else "-", "-", "<= 10 ms", (reg[0] <= 10.0) if reg else None)
    cpu = grab(sip, r"sip CPU in a call \(PCMU both ways, file mode\)\s+([\d.]+) % of one core over ([\d.]+) s\s+\(schedstat ([\d.]+) %")
    row("SIP: CPU in a call (PCMU both ways, file mode)",
        "%.2f %% of a core / %.0f s (schedstat %.2f %%)" % cpu if cpu else missing, "-", "-", "<= 1 %",
        (cpu[0] <= 1.0) if cpu else None)

    # The SIP media side: PortAudio costs nothing until a device-mode call starts it.
    media = read(os.path.join(d, "media.txt"))
    if "media resident memory" in media:
        idle = grab(media, r"idle \(PortAudio linked, not started\)\s+([\d.]+) MB")
        dev = grab(media, r"device call \(PortAudio started\)\s+([\d.]+) MB")
        after = grab(media, r"after the call\s+([\d.]+) MB")
        row("media: resident memory, PortAudio linked, not started", "%.2f MB" % idle if idle else missing,
            "-", "-", "-", None)
        row("media: resident memory, device call / after it",
            "%.2f / %.2f MB" % (dev[0], after[0]) if dev and after else missing,
            "idle %.2f MB" % idle if idle else "-", "-", "-", None)
        for name, label in (("BM_Encode/0", "G.711 mu-law encode, 20 ms"), ("BM_Decode/0", "G.711 mu-law decode, 20 ms"),
                            ("BM_JitterTick/20/0", "jitter buffer tick, 20 ms packets"),
                            ("BM_JitterTick/30/0", "jitter buffer tick, 30 ms packets"),
                            ("BM_JitterTick/20/20", "jitter buffer tick, 20 ms packets, 5 % lost"),
                            ("BM_PlcConceal", "loss concealment, 20 ms"),
                            ("BM_CardPlayout", "sound card ring with drift correction, 20 ms")):
            m = re.search(r"^%s\s+([\d.]+) ns" % re.escape(name), media, re.M)
            ref = re.search(r"^BM_Memcpy\s+([\d.]+) ns", media, re.M)
            if m and ref:
                v, r = float(m.group(1)), float(ref.group(1))
                row("media: %s" % label, "%.0f ns" % v, "memcpy %.0f ns" % r, "%.1fx" % (v / r), "-", None)

    head = ("figure", "measured", "reference (same run)", "ratio", "goal", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip()  # noqa: E731
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
