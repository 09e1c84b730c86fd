"""The media lab: a far party of the test's own sends a call a known signal over a bad
network, and the call's recording is compared with what was sent.

The far party (SweepParty, on 127.0.0.1) answers through SIPp as usual; its RTP is a
tone sweep (300 Hz to 3 kHz and back, every 4 s), PCMU in packets of 20 or 30 ms, with
what a bad network does to it: 5 % of the packets lost at random, each one delayed by up
to 40 ms (so that some overtake others) and its clock 100 ppm fast against ours. The
loss and the delays come from a fixed seed: every run sends the same. The client plays
nothing (its recording is what it heard) and records the call.

Against the source, the recording must:
- last as long as the signal within 1 % (no time lost or gained: packets of any length
  played whole, the far party's clock taken up);
- have no gap of more than 60 ms (2 ms blocks near silence in a row) while concealment
  is on;
- be like the source frame by frame (the normalised correlation of each 20 ms with the
  source where it belongs), and more so with concealment on than off (voice.conf's
  concealment = off: lost audio is silence).
The client's offer asks for 20 ms packets (a=ptime:20). The figures (similarity with and
without concealment, the depth the jitter buffer chose, the longest gap, the duration)
are printed as FIGURE lines, and the SDK log's line of the call's receive statistics must
show the losses.

Native builds with the SIP engine only."""
import heapq
import math
import os
import random
import re
import socket
import struct
import sys
import threading
import time
import unittest

from harness import STEP, native_only, wait_until
from sip_case import USER, SipCase, figure, sip_messages, sp

RATE = 8000
SIGNAL_S = 12        # seconds of sweep
LEVEL = 8000         # its peak
LOSS = 0.05
JITTER_S = 0.040
PPM = 100            # the far party's clock, fast
SEED = 22


def sweep(seconds):
    """The source: a sine whose frequency goes from 300 Hz to 3 kHz and back (log-wise)
    every 4 s, phase-continuous."""
    out, phase = [], 0.0
    lo, hi = math.log(300.0), math.log(3000.0)
    for i in range(int(seconds * RATE)):
        t = (i / RATE) % 4.0
        x = t / 2.0 if t < 2.0 else (4.0 - t) / 2.0
        phase += 2 * math.pi * math.exp(lo + (hi - lo) * x) / RATE
        out.append(int(LEVEL * math.sin(phase)))
    return out


def ulaw(x):
    sign = 0x80 if x < 0 else 0
    x = min(abs(x), 32635) + 0x84
    exponent = max(0, x.bit_length() - 8)
    mantissa = (x >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


class SweepParty:
    """The far party's RTP: a socket on 127.0.0.1 that waits for the client's first
    packet (symmetric RTP: answers go where it came from), then sends the signal in
    packets of ptime ms through the simulated network, then silence until stop() or
    SIGNAL_S + 30 s, whichever is first."""

    def __init__(self, signal, ptime_ms):
        self.signal = signal
        self.ptime = ptime_ms
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.sent = 0
        self.lost = 0
        self.signal_done = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sweep-party", daemon=True)
        self._thread.start()

    def _schedule(self):
        """(send time from the start, seq, ts, payload) of every packet: the signal, then
        30 s of silence; lost ones left out, each delayed at random. Made before the call:
        encoding takes a while, and the packets must leave on time."""
        rnd = random.Random(SEED)
        n = self.ptime * RATE // 1000
        count = (len(self.signal) + n - 1) // n + 30 * 1000 // self.ptime
        silence = bytes(ulaw(0) for _ in range(n))
        out = []
        for i in range(count):
            chunk = self.signal[i * n:(i + 1) * n]
            lost = rnd.random() < LOSS
            delay = rnd.uniform(0.0, JITTER_S)
            if lost and 5 <= i < len(self.signal) // n - 1:  # the signal's edges come, for measuring
                self.lost += 1
                continue
            at = i * self.ptime / 1000.0 * (1 - PPM * 1e-6) + delay
            payload = bytes(ulaw(v) for v in chunk + [0] * (n - len(chunk))) if chunk else silence
            out.append((at, i, (i * n) & 0xFFFFFFFF, payload))
        heapq.heapify(out)
        return out

    def _run(self):
        queue = self._schedule()
        peer = None
        deadline = time.monotonic() + SIGNAL_S + 60
        while peer is None and not self._stop.is_set() and time.monotonic() < deadline:
            try:
                data, peer = self.sock.recvfrom(2048)
                self.received += 1
            except socket.timeout:
                pass
        if peer is None:
            return
        t0 = time.monotonic() + 0.02
        signal_packets = len(self.signal) // (self.ptime * RATE // 1000)
        ssrc = random.Random(SEED + 1).getrandbits(32)
        end = t0 + SIGNAL_S + 30
        while queue and not self._stop.is_set() and time.monotonic() < end:
            at, i, ts, payload = heapq.heappop(queue)
            wait = t0 + at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.sock.sendto(sp.build_rtp(0, i, ts, ssrc, payload), peer)
            self.sent += 1
            if i >= signal_packets:
                self.signal_done.set()
            try:  # the client's RTP, read so that its socket buffer does not fill
                self.sock.setblocking(False)
                while True:
                    self.sock.recvfrom(2048)
                    self.received += 1
            except (BlockingIOError, OSError):
                pass
            finally:
                self.sock.settimeout(0.1)

    def stop(self):
        self._stop.set()
        self._thread.join(5.0)
        self.sock.close()


def wav_samples(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    samples = data[at + 8:] if at >= 0 else b""
    samples = samples[:len(samples) - len(samples) % 2]
    return list(struct.unpack("<%dh" % (len(samples) // 2), samples))


def span(samples, threshold=2000):
    """First and last index of a sample louder than threshold."""
    first = next(i for i, v in enumerate(samples) if abs(v) > threshold)
    last = len(samples) - 1 - next(i for i, v in enumerate(reversed(samples)) if abs(v) > threshold)
    return first, last


def longest_gap_ms(samples, first, last, block=16, quiet=300):
    """The longest run of 2 ms blocks near silence (RMS below quiet) within [first, last]."""
    longest = run = 0
    for at in range(first, last - block, block):
        e = sum(v * v for v in samples[at:at + block]) / block
        run = run + 1 if e < quiet * quiet else 0
        longest = max(longest, run)
    return longest * block * 1000 // RATE


def corr(a, a_at, b, b_at, n):
    if b_at < 0 or b_at + n > len(b):
        return 0.0
    xy = xx = yy = 0
    for i in range(n):
        x, y = a[a_at + i], b[b_at + i]
        xy += x * y
        xx += x * x
        yy += y * y
    return xy / math.sqrt(xx * yy) if xx and yy else 0.0


def similarity(rec, src, first):
    """The mean over the recording's 20 ms frames of their normalised correlation with the
    source where they belong (negative counted as 0). Where they belong is followed frame by
    frame (the jitter buffer moves the audio by a few ms when it changes its depth): a frame
    that matches poorly nearby is looked for further, and one found there moves the
    alignment."""
    n = 160
    offset = first  # recording index - source index
    best = max(range(offset - 80, offset + 81), key=lambda d: corr(rec, first + 400, src, first + 400 - d, n))
    offset = best
    scores = []
    for at in range(first, first + len(src) - n, n):
        near = max(((corr(rec, at, src, at - d, n), d) for d in range(offset - 8, offset + 9)))
        score = near[0]
        if score < 0.9:
            far = max(((corr(rec, at, src, at - d, n), d) for d in range(offset - 240, offset + 241, 2)))
            if far[0] >= 0.95:
                score, near = far[0], far
        if score >= 0.9:
            offset = near[1]
        scores.append(max(score, 0.0))
    return sum(scores) / len(scores)


@native_only("the media lab runs natively")
class SipMediaLab(SipCase):
    def call_through_lab(self, ptime, concealment):
        """One call of the lab: the client with concealment on or off, the far party's
        sweep in packets of ptime ms. Returns (recording samples, SDK log, far party, the
        SIPp trace)."""
        signal = sweep(SIGNAL_S)
        party = SweepParty(signal, ptime)
        self.addCleanup(party.stop)
        rec = os.path.join(self.work, "rec-%d-%s" % (ptime, concealment))
        os.makedirs(rec)
        far = self.far_party(rtp=party, timeout=SIGNAL_S + 60)
        since = len(self.sims.dial.records())
        c = self.client(voice_conf=self.voice_conf(record_dir=rec, concealment=concealment))
        self.assertEqual(1, c.login())
        self.assertTrue(self.kam.wait_registered(USER, True, STEP), self.kam.log_text()[-3000:])
        login = self.sims.dial_wait(cmd="login", since=since)
        self.sims.dial_wait(cmd="tget", since=login["index"])
        self.callout()
        start = self.sims.dial_wait(cmd="session_start", since=login["index"])
        self.assertTrue(party.signal_done.wait(SIGNAL_S + STEP), "the far party's signal was not sent")
        time.sleep(0.5)  # its last packets played out
        self.calloff()
        self.sims.dial_wait(cmd="session_end", since=start["index"])
        self.assertEqual(0, far.wait(STEP), far.report())
        party.stop()
        log = wait_until(lambda: (lambda t: t if "audio received" in t else None)(self.sdk_log(c)), STEP,
                         "the call's receive statistics in the SDK log")
        files = wait_until(lambda: [os.path.join(rec, f) for f in os.listdir(rec)] or None, STEP, "the recording")
        self.assertEqual(0, c.exit())  # the next call's client is then alone
        return signal, wav_samples(files[0]), log, party, far.messages()

    def measure(self, ptime, concealment):
        signal, rec, log, party, trace = self.call_through_lab(ptime, concealment)
        invites = [t for sent, t in sip_messages(trace) if not sent and t.startswith("INVITE ")]
        self.assertTrue(invites and re.search(r"(?m)^a=ptime:20\s*$", invites[0]), "the offer asks for 20 ms")
        stats = re.search(r"audio received: (\d+) packets, lost (\d+), late (\d+), duplicate (\d+), jitter (\d+) ms, "
                          r"depth (\d+) ms, concealed (\d+) frames, longest gap (\d+) ms", log)
        self.assertIsNotNone(stats, log[-2000:])
        sys.stderr.write("%s packets, concealment %s: %s\n" % (ptime, concealment, log[stats.start():].splitlines()[0]))
        lost = int(stats.group(2))
        # Lost as sent: the far party's own count (a packet or two late at the end may be
        # counted late rather than lost).
        self.assertGreaterEqual(lost, party.lost * 0.9, stats.group(0))
        self.assertLessEqual(lost, party.lost + 2, stats.group(0))
        first, last = span(rec)
        duration = (last - first + 1) / len(signal)
        gap = longest_gap_ms(rec, first, last)
        sim = similarity(rec, signal, first)
        tag = "%d ms packets, concealment %s" % (ptime, concealment)
        figure("lab %s: similarity" % tag, sim, "")
        figure("lab %s: duration against the source" % tag, duration, "")
        figure("lab %s: longest gap" % tag, gap, "ms")
        figure("lab %s: depth at the end" % tag, int(stats.group(6)), "ms")
        figure("lab %s: interarrival jitter" % tag, int(stats.group(5)), "ms")
        figure("lab %s: lost packets" % tag, lost, "")
        figure("lab %s: late packets" % tag, int(stats.group(3)), "")
        figure("lab %s: concealed frames" % tag, int(stats.group(7)), "")
        self.assertAlmostEqual(1.0, duration, delta=0.01, msg=tag)
        return sim, gap

    def lab(self, ptime):
        sim_on, gap_on = self.measure(ptime, "on")
        sim_off, gap_off = self.measure(ptime, "off")
        self.assertLessEqual(gap_on, 60, "a gap of more than 60 ms with concealment on")
        self.assertGreater(sim_on, 0.9)
        self.assertGreater(sim_on, sim_off + 0.01,
                           "concealment on %.3f against off %.3f: no better" % (sim_on, sim_off))

    def test_20_ms_packets(self):
        self.lab(20)

    def test_30_ms_packets(self):
        self.lab(30)


if __name__ == "__main__":
    unittest.main()
