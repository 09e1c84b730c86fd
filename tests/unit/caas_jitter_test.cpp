// The receive path's timing (JitterBuffer: packets of any length, adaptive depth, what it
// counts), the concealment of lost audio (Plc) and the sound card's clock drift
// (DriftCorrector and the card's rings), each driven by a fake clock without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "caas/sip/Media.h"

using namespace caas::media;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Deterministic randomness: a failure repeats.
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 2654435761u + 1) {}
    double next() {  // [0, 1)
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
};

// ---- A far party and a receiving tick ----------------------------------------------------

struct Packet {
    double arriveMs;
    uint16_t seq;
    uint32_t ts;
    size_t n;
    uint32_t ssrc = 7;
};

// Each source sample a distinct value, so that what was played can be counted.
int16_t ramp(uint32_t ts) { return static_cast<int16_t>(1 + ts % 30000); }

struct Far {
    int ptimeMs = 20;
    int durationMs = 3000;
    double ppm = 0;         // the far party's clock against ours
    double jitterMs = 0;    // each packet delayed by uniform [0, jitterMs)
    int lossEvery = 0;      // every n-th packet lost
    int swapEvery = 0;      // every n-th packet swapped with the next one
    uint64_t seed = 1;
    std::map<int, double> spike;  // extra delay of single packets (by index)
};

std::vector<Packet> Send(const Far& f, int* lost = nullptr) {
    std::vector<Packet> out;
    Lcg rnd(f.seed);
    const size_t n = static_cast<size_t>(f.ptimeMs * 8);
    const int count = f.durationMs / f.ptimeMs;
    int dropped = 0;
    for (int i = 0; i < count; ++i) {
        double sent = i * f.ptimeMs * (1 - f.ppm * 1e-6);
        double at = sent + f.jitterMs * rnd.next();
        auto sp = f.spike.find(i);
        if (sp != f.spike.end()) at += sp->second;
        if (f.swapEvery && i % f.swapEvery == 1) at += f.ptimeMs * 1.5;  // arrives after the next one
        if (f.lossEvery && i % f.lossEvery == f.lossEvery - 1 && i + 1 < count) {  // the last one comes
            ++dropped;
            continue;
        }
        out.push_back({at, static_cast<uint16_t>(1000 + i), static_cast<uint32_t>(i * n), n});
    }
    std::stable_sort(out.begin(), out.end(), [](const Packet& a, const Packet& b) { return a.arriveMs < b.arriveMs; });
    if (lost) *lost = dropped;
    return out;
}

// The engine's tick: every 20 ms what arrived before it goes in, then one Get.
struct Tick {
    JitterBuffer jb;
    std::vector<int16_t> heard;
    std::vector<uint32_t> depthMs;     // after each Get
    std::vector<JitterBuffer::Stats> at;  // after each Get
    void Run(const std::vector<Packet>& pk, double untilMs, int16_t (*signal)(uint32_t) = ramp) {
        size_t next = 0;
        std::vector<int16_t> buf;
        for (double t = 0; t < untilMs; t += 20) {
            for (; next < pk.size() && pk[next].arriveMs <= t; ++next) {
                const Packet& p = pk[next];
                buf.resize(p.n);
                for (size_t i = 0; i < p.n; ++i) buf[i] = signal(p.ts + static_cast<uint32_t>(i));
                jb.Put(p.ssrc, p.seq, p.ts, buf.data(), p.n, static_cast<uint64_t>(p.arriveMs));
            }
            int16_t frame[kFrame];
            jb.Get(frame);
            heard.insert(heard.end(), frame, frame + kFrame);
            depthMs.push_back(jb.stats().depthMs);
            at.push_back(jb.stats());
        }
    }
    // The share of the samples sent (the ramp's distinct values) that were played as sent.
    double Played(size_t sent) const {
        std::set<int16_t> seen;
        for (int16_t v : heard)
            if (v > 0) seen.insert(v);
        return static_cast<double>(seen.size()) / static_cast<double>(sent);
    }
};

// ---- Any packet time ---------------------------------------------------------------------

// 3 s of packets of each length, read one frame every 20 ms: what was sent is played, and
// what is counted lost or late is what was.
TEST(CaasJitterPacketTime, EveryLengthIsPlayedWholeAndCountedRight) {
    struct Case {
        int ptimeMs, lossEvery, swapEvery;
        double jitterMs;
    };
    const Case cases[] = {
        {10, 0, 0, 0}, {20, 0, 0, 0}, {30, 0, 0, 0}, {60, 0, 0, 0},  // clean
        {10, 0, 0, 5}, {20, 0, 0, 10}, {30, 0, 0, 10}, {60, 0, 0, 10},  // jitter
        {20, 0, 5, 0}, {30, 0, 4, 0},                                 // reordered
        {20, 10, 0, 0}, {30, 7, 0, 0}, {60, 5, 0, 0},                  // lost
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ptime " + std::to_string(c.ptimeMs) + " loss 1/" + std::to_string(c.lossEvery) + " swap 1/" +
                     std::to_string(c.swapEvery) + " jitter " + std::to_string(c.jitterMs));
        Far f;
        f.ptimeMs = c.ptimeMs, f.lossEvery = c.lossEvery, f.swapEvery = c.swapEvery, f.jitterMs = c.jitterMs;
        int lost = 0;
        const std::vector<Packet> pk = Send(f, &lost);
        Tick tick;
        tick.jb.SetConcealment(false);  // played samples are then only ones that were sent
        tick.Run(pk, f.durationMs + 400);
        const JitterBuffer::Stats& s = tick.jb.stats();
        const size_t sent = pk.size() * static_cast<size_t>(c.ptimeMs) * 8;
        // Jitter before its estimate has grown may make the first packet or so late.
        const bool jitter = c.jitterMs > 0;
        EXPECT_GE(tick.Played(sent), jitter ? 0.98 : 0.99);
        EXPECT_EQ(s.received, pk.size());
        EXPECT_EQ(s.lost, static_cast<uint64_t>(lost));
        EXPECT_LE(s.late, jitter ? 1u : 0u);
        EXPECT_EQ(s.duplicate, 0u);
        EXPECT_EQ(s.resyncs, 0u);
        EXPECT_EQ(s.reordered > 0, c.swapEvery > 0);
        // While the stream runs (up to the last packet's turn) nothing is made up but the
        // lost packets' audio.
        const JitterBuffer::Stats& mid = tick.at[static_cast<size_t>(f.durationMs / 20) - 1];
        // A lost packet that was the newest looks like running dry until the next one.
        if (!lost) {
            EXPECT_EQ(mid.underflows, 0u);
        }
        // 60 ms packets come just as the last one runs out: a frame is put in once for a
        // margin.
        if (!lost && !jitter) {
            EXPECT_EQ(mid.concealed, c.ptimeMs == 60 ? 1u : 0u);
        }
        if (lost) {
            EXPECT_GE(s.longestGapMs, static_cast<uint32_t>(c.ptimeMs));
        }
        EXPECT_LE(mid.levelMs, 120u) << "no more delay than the packets and the jitter need";
    }
}

// A packet's samples go by its timestamp: a 30 ms packet is a frame and a half, and a
// packet of 80 samples between two of 160 leaves no hole and no overlap.
TEST(CaasJitterPacketTime, SamplesArePlacedByTimestamp) {
    JitterBuffer jb;
    int16_t frame[kFrame];
    EXPECT_FALSE(jb.Get(frame)) << "nothing before the first packet";
    for (int16_t v : frame) ASSERT_EQ(v, 0);
    std::vector<int16_t> a(160), b(80), c(240), d(160);
    for (size_t i = 0; i < a.size(); ++i) a[i] = ramp(static_cast<uint32_t>(i));
    for (size_t i = 0; i < b.size(); ++i) b[i] = ramp(static_cast<uint32_t>(160 + i));
    for (size_t i = 0; i < c.size(); ++i) c[i] = ramp(static_cast<uint32_t>(240 + i));
    for (size_t i = 0; i < d.size(); ++i) d[i] = ramp(static_cast<uint32_t>(480 + i));
    jb.Put(1, 10, 0, a.data(), a.size(), 0);
    jb.Put(1, 12, 240, c.data(), c.size(), 0);
    jb.Put(1, 11, 160, b.data(), b.size(), 0);
    jb.Put(1, 13, 480, d.data(), d.size(), 0);
    std::vector<int16_t> out;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(jb.Get(frame)) << i;
        out.insert(out.end(), frame, frame + kFrame);
    }
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ramp(static_cast<uint32_t>(i))) << i;
    EXPECT_EQ(jb.stats().reordered, 1u);
    EXPECT_EQ(jb.stats().lost, 0u);
}

// Arrival orders against what they must count. One 20 ms packet a tick unless the case
// says otherwise; arrival times in ms.
TEST(CaasJitterEvents, ArrivalOrdersAndTheirCounts) {
    struct Arr {
        double ms;
        uint16_t seq;
        uint32_t ts;
        uint32_t ssrc = 1;
    };
    struct Case {
        const char* name;
        std::vector<Arr> arrivals;
        uint64_t lost, late, duplicate, reordered, resyncs;
    };
    auto steady = [](int from, int to, uint16_t seq0 = 100, uint32_t ts0 = 0, uint32_t ssrc = 1, double t0 = 0) {
        std::vector<Arr> v;
        for (int i = from; i < to; ++i)
            v.push_back({t0 + 20.0 * (i - from), static_cast<uint16_t>(seq0 + i), ts0 + 160u * static_cast<uint32_t>(i), ssrc});
        return v;
    };
    auto join = [](std::vector<Arr> a, const std::vector<Arr>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::stable_sort(a.begin(), a.end(), [](const Arr& x, const Arr& y) { return x.ms < y.ms; });
        return a;
    };
    std::vector<Case> cases = {
        {"in order", steady(0, 50), 0, 0, 0, 0, 0},
        {"one lost", join(steady(0, 20), steady(21, 50, 100, 0, 1, 420)), 1, 0, 0, 0, 0},
        {"a duplicate held and one already played", join(steady(0, 50), {{41, 102, 320}, {600, 101, 160}}), 0, 1, 1, 1, 0},
        {"one 200 ms late", join(steady(0, 10), join({{400, 110, 1600}}, steady(11, 50, 100, 0, 1, 220))), 0, 1, 0, 1, 0},
        {"sequence wraps with a swap across it",
         join(steady(0, 20, 65530), {}), 0, 0, 0, 0, 0},
        {"new SSRC", join(steady(0, 20), steady(20, 40, 5000, 90000, 2, 400)), 0, 0, 0, 0, 1},
        {"sequence jumps far ahead", join(steady(0, 20), steady(20, 40, 40000, 0, 1, 400)), 0, 0, 0, 0, 1},
        {"sequence jumps far back", join(steady(0, 20, 5000), steady(20, 40, 10, 0, 1, 400)), 0, 0, 0, 0, 1},
        {"timestamps restart (same SSRC, sequence goes on)",
         join(steady(0, 20), steady(20, 40, 100, 50000000, 1, 400)), 0, 0, 0, 0, 1},
        {"a talk spurt after 1 s of silence (timestamps jump, sequence goes on)",
         join(steady(0, 20), steady(20, 40, 100, 8000, 1, 1400)), 0, 0, 0, 0, 0},
    };
    // The wrap case: 65530.. with 65535 and 0 swapped.
    {
        std::vector<Arr>& w = cases[4].arrivals;
        std::swap(w[5].ms, w[6].ms);
        std::stable_sort(w.begin(), w.end(), [](const Arr& x, const Arr& y) { return x.ms < y.ms; });
        cases[4].reordered = 1;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer jb;
        size_t next = 0;
        std::vector<int16_t> f(kFrame);
        int16_t frame[kFrame];
        uint64_t heardFrames = 0;
        for (double t = 0; t < 2400; t += 20) {
            for (; next < c.arrivals.size() && c.arrivals[next].ms <= t; ++next) {
                const Arr& a = c.arrivals[next];
                std::fill(f.begin(), f.end(), int16_t(1000));
                jb.Put(a.ssrc, a.seq, a.ts, f.data(), f.size(), static_cast<uint64_t>(t));
            }
            heardFrames += jb.Get(frame) ? 1 : 0;
        }
        const JitterBuffer::Stats& s = jb.stats();
        EXPECT_EQ(s.received, c.arrivals.size());
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_EQ(s.late, c.late);
        EXPECT_EQ(s.duplicate, c.duplicate);
        EXPECT_EQ(s.reordered, c.reordered);
        EXPECT_EQ(s.resyncs, c.resyncs);
        const uint64_t unique = c.arrivals.size() - c.duplicate - c.late;
        EXPECT_GE(heardFrames + 1, unique) << "every frame that came in time is played";
    }
}

// ---- The adaptive depth ------------------------------------------------------------------

// The depth follows the jitter: a trace of 40 ms jitter, then a single packet 150 ms late
// (the depth grows at once), then a calm minute (it shrinks again, slowly).
TEST(CaasJitterDepth, FollowsAJitterTrace) {
    Far f;
    f.durationMs = 150000;
    f.seed = 3;
    // 0..60 s: 40 ms jitter; 60 s: one packet 150 ms late; after 62 s: calm.
    std::vector<Packet> pk;
    {
        Far rough = f;
        rough.jitterMs = 40;
        rough.spike[3000] = 150;
        for (const Packet& p : Send(rough))
            if (p.seq < 1000 + 3100) pk.push_back(p);
        Far calm = f;
        for (const Packet& p : Send(calm))
            if (p.seq >= 1000 + 3100) pk.push_back(p);
        std::stable_sort(pk.begin(), pk.end(), [](const Packet& a, const Packet& b) { return a.arriveMs < b.arriveMs; });
    }
    Tick tick;
    tick.Run(pk, f.durationMs + 500);
    const JitterBuffer::Stats& s = tick.jb.stats();
    auto depthAt = [&](double ms) { return tick.depthMs[static_cast<size_t>(ms / 20)]; };
    auto statsAt = [&](double ms) { return tick.at[static_cast<size_t>(ms / 20)]; };
    // Under 40 ms of jitter: about a frame plus the jitter's spread.
    for (double ms = 10000; ms < 59000; ms += 1000) {
        EXPECT_GE(depthAt(ms), 40u) << ms;
        EXPECT_LE(depthAt(ms), 120u) << ms;
    }
    const JitterBuffer::Stats rough = statsAt(59000);
    EXPECT_GT(rough.jitterMs, 8.0);
    EXPECT_LT(rough.jitterMs, 20.0);
    EXPECT_LE(rough.late, 30u) << "at most 1 % of 3000 packets late";
    EXPECT_LE(rough.concealed, 60u);
    // The late packet: the depth grows at once, and has not fallen back a second later.
    EXPECT_GE(statsAt(60300).late, rough.late + 1);
    EXPECT_GE(depthAt(60400), 150u);
    EXPECT_GE(depthAt(61400), 120u);
    // A calm minute later: back near a frame, and the buffer holds no more than that.
    EXPECT_LE(depthAt(140000), 40u);
    EXPECT_LE(statsAt(140000).levelMs, 80u);
    EXPECT_LE(s.depthMs, 200u);
    EXPECT_GT(s.dropped, 0u) << "the surplus of the late packet went";
}

// The far party's clock 100 ppm off ours: over ten minutes the buffer neither fills up
// nor runs dry; it takes the drift up by cutting or stretching.
TEST(CaasJitterDepth, AFarClockOffByAHundredPpmIsHeldForTenMinutes) {
    for (double ppm : {-100.0, 100.0}) {
        SCOPED_TRACE(ppm);
        Far f;
        f.durationMs = 600000;
        f.ppm = ppm;
        f.jitterMs = 2;
        const std::vector<Packet> pk = Send(f);
        Tick tick;
        tick.Run(pk, pk.back().arriveMs);
        uint32_t lowest = 1000, highest = 0;
        for (size_t i = 500; i < tick.at.size(); ++i) {
            lowest = std::min(lowest, tick.at[i].levelMs);
            highest = std::max(highest, tick.at[i].levelMs);
        }
        EXPECT_GE(lowest, 20u) << "never dry";
        EXPECT_LE(highest, 90u) << "never more than a few frames behind";
        const JitterBuffer::Stats& s = tick.jb.stats();
        EXPECT_EQ(s.underflows, 0u);
        EXPECT_EQ(s.overflow, 0u);
        // 100 ppm of ten minutes is 480 samples to take up.
        const uint64_t moved = ppm > 0 ? s.dropped : s.inserted;
        EXPECT_GE(moved, 160u);
        EXPECT_LE(moved, 1200u);
    }
}

// ---- Concealment -------------------------------------------------------------------------

// A voiced sound: a 160 Hz period (50 samples) with harmonics.
double voice(size_t n) {
    const double w = 2 * kPi * static_cast<double>(n) / 50;
    return 6000 * std::sin(w) + 3000 * std::sin(2 * w + 1) + 1500 * std::sin(3 * w + 2);
}

double rms(const int16_t* x, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / static_cast<double>(n));
}

TEST(CaasPlc, ConcealmentContinuesTheVoiceThenFades) {
    Plc plc;
    std::vector<int16_t> good(400);
    for (size_t i = 0; i < good.size(); ++i) good[i] = static_cast<int16_t>(voice(i));
    plc.Good(good.data(), good.size());
    std::vector<int16_t> lost(640);
    plc.Conceal(lost.data(), 160);  // in two calls: the runs may be of any length
    plc.Conceal(lost.data() + 160, 480);
    // Continuous: the first concealed sample follows on as the voice would.
    const double maxStep = 2 * kPi / 50 * (6000 + 2 * 3000 + 3 * 1500);
    EXPECT_LE(std::abs(lost[0] - good.back()), maxStep * 1.2);
    // The first 10 ms are the voice itself (its period repeated).
    double err = 0, sig = 0;
    for (size_t i = 0; i < 80; ++i) {
        err += std::pow(lost[i] - voice(400 + i), 2);
        sig += std::pow(voice(400 + i), 2);
    }
    EXPECT_GT(10 * std::log10(sig / err), 20.0) << "SNR of the first 10 ms against the real continuation";
    for (size_t i = 1; i < 80; ++i) EXPECT_LE(std::abs(lost[i] - lost[i - 1]), maxStep * 1.2) << i;
    // Then it fades, 10 ms at a time, and is silent from 60 ms on.
    auto level = [&](size_t b) {  // of a 10 ms block against the voice it stands for
        std::vector<int16_t> v(80);
        for (size_t i = 0; i < 80; ++i) v[i] = static_cast<int16_t>(voice(400 + 80 * b + i));
        return rms(lost.data() + 80 * b, 80) / rms(v.data(), 80);
    };
    double last = level(0);
    EXPECT_NEAR(last, 1.0, 0.1);
    for (size_t b = 1; b < 6; ++b) {
        double r = level(b);
        EXPECT_LT(r, last - 0.05) << "10 ms block " << b;
        last = r;
    }
    for (size_t i = 480; i < lost.size(); ++i) ASSERT_EQ(lost[i], 0) << i;
}

TEST(CaasPlc, TheReturnIsCrossfadedAndOffMeansSilence) {
    for (size_t lostMs : {10u, 30u, 100u}) {
        SCOPED_TRACE(lostMs);
        Plc plc;
        std::vector<int16_t> x(1400);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(voice(i));
        plc.Good(x.data(), 400);
        const size_t gap = lostMs * 8;
        std::vector<int16_t> lost(gap);
        plc.Conceal(lost.data(), gap);
        std::vector<int16_t> back(x.begin() + static_cast<long>(400 + gap), x.begin() + static_cast<long>(560 + gap));
        plc.Good(back.data(), back.size());
        const double maxStep = 2 * kPi / 50 * (6000 + 2 * 3000 + 3 * 1500);
        EXPECT_LE(std::abs(back[0] - lost.back()), maxStep * 1.5) << "no click on the way back";
        for (size_t i = 1; i < back.size(); ++i) ASSERT_LE(std::abs(back[i] - back[i - 1]), maxStep * 1.5) << i;
        // After the crossfade (at most 10 ms) it is the received audio itself.
        for (size_t i = 80; i < back.size(); ++i) ASSERT_EQ(back[i], x[400 + gap + i]) << i;
    }
    Plc off;
    off.Enable(false);
    std::vector<int16_t> x(400), lost(160, 5);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(voice(i));
    off.Good(x.data(), x.size());
    off.Conceal(lost.data(), lost.size());
    for (int16_t v : lost) ASSERT_EQ(v, 0);
}

// Through the jitter buffer: a lost packet is concealed, not silent, and counted.
TEST(CaasPlc, TheJitterBufferConcealsALostPacket) {
    for (bool on : {true, false}) {
        Far f;
        f.durationMs = 1000;
        f.lossEvery = 25;  // packet 24 of 50
        const std::vector<Packet> pk = Send(f);
        Tick tick;
        tick.jb.SetConcealment(on);
        tick.Run(pk, 1000, [](uint32_t ts) { return static_cast<int16_t>(voice(ts)); });
        const JitterBuffer::Stats& s = tick.jb.stats();
        EXPECT_EQ(s.lost, 1u);
        EXPECT_EQ(s.concealed, 1u);
        EXPECT_EQ(s.longestGapMs, 20u);
        // The lost frame is where the silence would be: find the quietest frame once playing.
        double quietest = 1e9;
        for (size_t fr = 10; fr + 3 < tick.heard.size() / kFrame; ++fr)
            quietest = std::min(quietest, rms(tick.heard.data() + fr * kFrame, kFrame));
        if (on) {
            EXPECT_GT(quietest, 2000) << "concealed: no frame near silence";
        } else {
            EXPECT_LT(quietest, 1) << "off: the lost frame is silence";
        }
    }
}

// ---- The sound card's drift --------------------------------------------------------------

// Ten minutes of a card whose clock is off the tick's: the ring's lowest level stays near
// the target, the card never plays silence for want of audio, the ring never overflows.
// The card moves 20 ms at a time, so its drift shows in the ring's level as a step of a
// block whenever the phase between its callbacks and the tick has slid a whole block (then
// taken up sample by sample): the bound is the target, a block and the band either side.
TEST(CaasDrift, TheCardsRingsAreHeldForTenMinutes) {
    for (double ppm : {-300.0, -100.0, 0.0, 100.0, 300.0}) {
        SCOPED_TRACE(ppm);
        CardPlayout out(10 * kFrame);
        CardCapture in(10 * kFrame);
        const double cardPeriodMs = 20.0 / (1 + ppm * 1e-6);
        double nextCard = 7.3;  // the card's callbacks at some phase of the tick
        uint64_t underruns = 0, frames = 0;
        std::vector<int16_t> frame(kFrame), card(kFrame);
        int lowMin = 1 << 30, lowMax = 0;
        for (uint64_t tick = 0; tick < 30000; ++tick) {
            const double now = static_cast<double>(tick) * 20;
            while (nextCard <= now) {
                const size_t got = out.ToCard(card.data(), kFrame);
                if (tick > 50 && got < kFrame) ++underruns;
                for (size_t i = 0; i < kFrame; ++i) card[i] = static_cast<int16_t>(voice(frames * kFrame + i));
                in.FromCard(card.data(), kFrame);
                ++frames;
                nextCard += cardPeriodMs;
            }
            for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<int16_t>(voice(tick * kFrame + i));
            out.Put(frame.data());
            in.Take(frame.data());
            if (tick > 1000 && tick % DriftCorrector::kWindow == 0) {
                lowMin = std::min({lowMin, out.Drift().lowest, in.Drift().lowest});
                lowMax = std::max({lowMax, out.Drift().lowest, in.Drift().lowest});
            }
        }
        EXPECT_EQ(underruns, 0u);
        EXPECT_EQ(out.Ring().dropped(), 0u);
        const int bound = static_cast<int>(kFrame + kFrame / 4);
        EXPECT_GE(lowMin, 2 * static_cast<int>(kFrame) - bound) << "within 25 ms of 40 ms";
        EXPECT_LE(lowMax, 2 * static_cast<int>(kFrame) + bound);
        // The drift of ten minutes, taken up sample by sample (about ppm * 4800).
        const double drift = std::fabs(ppm) * 1e-6 * 8000 * 600;
        const uint64_t moved = out.Drift().removed + out.Drift().inserted;
        EXPECT_NEAR(static_cast<double>(moved), drift, 200);
        EXPECT_LE(out.Drift().jumps, 1u) << "only the start fills up at once";
    }
}

TEST(CaasDrift, RefitTakesOutOrPutsInOneSampleWhereTheSignalIsFlattest) {
    const int16_t in[] = {0, 100, 200, 300, 300, 300, 200, 100};
    int16_t out[9];
    Refit(in, 8, out, 7);  // 300 at index 4 has equal neighbours
    EXPECT_EQ(std::vector<int16_t>(out, out + 7), (std::vector<int16_t>{0, 100, 200, 300, 300, 200, 100}));
    Refit(in, 8, out, 9);
    EXPECT_EQ(std::vector<int16_t>(out, out + 9), (std::vector<int16_t>{0, 100, 200, 300, 300, 300, 300, 200, 100}));
    Refit(in, 8, out, 8);
    EXPECT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(in, in + 8));
}

}  // namespace
