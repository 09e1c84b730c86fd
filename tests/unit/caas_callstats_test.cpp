// A call's figures and the E-model's estimate of its quality: tables of known values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "caas/sip/CallFiguresBoard.h"
#include "caas/sip/CallStats.h"
#include "caas/sip/EModel.h"

using namespace caas::media;

// G.107 with its defaults and a delay and loss of ours. The ratings are the model's own
// (with every default R = 93.2); the delays also lie within a point of the well-known fit
// of G.107's delay curve, Id = 0.024 d + 0.11 (d - 177.3) above 177.3 ms, up to 300 ms.
TEST(CaasEModel, RatingsForKnownDelayAndLoss) {
    struct Case {
        double delayMs, lossPercent;
        bool plc;
        double r, mos;
    } cases[] = {
        {0, 0, false, 93.2, 4.41},    // every default
        {0, 0, true, 93.2, 4.41},     // concealment changes nothing without loss
        {100, 0, false, 90.7, 4.36},  // below 100 ms only echo weighs
        {150, 0, false, 89.5, 4.33},
        {200, 0, false, 85.8, 4.22},  // Idd = 3.04: the delay itself weighs from 100 ms on
        {300, 0, false, 72.7, 3.72},
        {0, 1, false, 75.3, 3.83},    // Ie-eff = 95 * 1 / (1 + 4.3) = 17.9
        {0, 1, true, 89.6, 4.33},     // Ie-eff = 95 * 1 / (1 + 25.1) = 3.6
        {0, 5, true, 77.4, 3.92},     // 95 * 5 / 30.1 = 15.8
        {0, 20, false, 15.0, 1.12},   // 95 * 20 / 24.3 = 78.2
        {0, 100, false, 2.1, 1.0},    // nothing heard: Ie-eff 91.1; the MOS never below 1
        {150, 2, true, 82.5, 4.12},   // delay and loss add up: 89.5 - 95 * 2 / 27.1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delayMs) + " ms, " + std::to_string(c.lossPercent) + " % lost" +
                     (c.plc ? ", concealed" : ""));
        EModelInput in;
        in.oneWayDelayMs = c.delayMs;
        in.lossPercent = c.lossPercent;
        in.concealment = c.plc;
        const EModelResult e = RateCall(in);
        EXPECT_NEAR(e.r, c.r, 0.1);
        EXPECT_NEAR(e.mos, c.mos, 0.01);
        if (c.lossPercent == 0 && c.delayMs <= 300) {
            const double d = c.delayMs;
            const double fit = 93.2 - (0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0));
            EXPECT_NEAR(e.r, fit, 1.0);
        }
    }
}

TEST(CaasEModel, PartsAndMosScale) {
    EXPECT_NEAR(DelayImpairment(0), 0.15, 0.01);  // listener echo only
    EXPECT_NEAR(DelayImpairment(200) - DelayImpairment(199.999), 0.0, 0.01);
    EXPECT_NEAR(LossImpairment(0, 4.3, 1), 17.92, 0.01);
    EXPECT_NEAR(LossImpairment(0, 25.1, 1), 3.63, 0.01);
    EXPECT_EQ(LossImpairment(0, 4.3, 0), 0.0);
    EXPECT_NEAR(LossImpairment(0, 4.3, 150), LossImpairment(0, 4.3, 100), 1e-9);  // clamped
    // G.107's table of R against MOS.
    struct {
        double r, mos;
    } scale[] = {{-5, 1.0}, {0, 1.0}, {3, 1.0} /* the polynomial dips below 1 here */, {50, 2.58}, {60, 3.10}, {70, 3.60}, {80, 4.03}, {90, 4.34}, {100, 4.5}, {120, 4.5}};
    for (auto s : scale) EXPECT_NEAR(MosFromR(s.r), s.mos, 0.01) << "R " << s.r;
}

// RFC 3550 6.4.1: A - LSR - DLSR, in 1/65536 s.
TEST(CaasCallStats, RoundTripFromTheReportsTimes) {
    struct Case {
        uint32_t arrival, lsr, dlsr;
        bool known;
        double ms;
    } cases[] = {
        {0x00050000u + 0x0a3d, 0x00040000u, 0x00010000u, true, 40.0},  // 1 s held, 40 ms on the way
        {0x00050000u, 0x00040000u, 0x00010000u, true, 0.0},
        {0x00000a3du, 0xffff0000u, 0x00010000u, true, 40.0},           // across the wrap of the compact form
        {0x00028000u, 0xffff8000u, 0x00020000u, true, 1000.0},
        {0x00050000u, 0, 0, false, 0},                                 // no SR of ours reached them yet
        {0x00040000u, 0x00040000u, 0x00010000u, false, 0},             // negative: the clock went back
    };
    for (const Case& c : cases) {
        double ms = -1;
        EXPECT_EQ(RoundTripMs(c.arrival, c.lsr, c.dlsr, ms), c.known) << std::hex << c.arrival;
        if (c.known) {
            EXPECT_NEAR(ms, c.ms, 0.02) << std::hex << c.arrival;
        }
    }
    // 1970-01-01 00:00:00.5 is NTP 2208988800.5 s: 0x83aa7e80.8000, compact 0x7e808000.
    EXPECT_EQ(NtpCompact(500000), 0x7e808000u);
    EXPECT_EQ(NtpCompact(1000000) - NtpCompact(0), 0x10000u);
}

// The interarrival jitter and the longest gap from arrivals, and the figures they and the
// far end's reports give.
TEST(CaasCallStats, ArrivalsReportsAndFigures) {
    struct Case {
        const char* what;
        int packets;
        int everyMs;       // arrival spacing
        int wobbleMs;      // every other packet this much late
        int pauseAt, pauseMs;  // one longer pause before packet pauseAt
        double jitterMin, jitterMax;
        uint64_t gap;
    } cases[] = {
        {"steady", 100, 20, 0, -1, 0, 0.0, 0.0, 20},
        {"every other packet 10 ms late", 400, 20, 10, -1, 0, 9.0, 11.0, 30},
        {"a 500 ms pause", 100, 20, 0, 50, 500, 0.1, 40.0, 520},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallStats s;
        s.Start(1000);
        uint64_t t = 1000;
        for (int i = 0; i < c.packets; ++i) {
            if (i == c.pauseAt) t += static_cast<uint64_t>(c.pauseMs);
            const uint64_t at = t + ((i % 2) ? static_cast<uint64_t>(c.wobbleMs) : 0);
            s.Arrived(0x1234, 0xfffff000u + static_cast<uint32_t>(i) * 160, at);  // the timestamp wraps
            s.Sent();
            t += static_cast<uint64_t>(c.everyMs);
        }
        ReceiveFigures rx;
        rx.received = static_cast<uint64_t>(c.packets);
        rx.played = rx.received;
        const CallFigures f = s.Figures(rx, t);
        EXPECT_GE(f.jitterMs, c.jitterMin);
        EXPECT_LE(f.jitterMs, c.jitterMax);
        EXPECT_EQ(f.longestGapMs, c.gap);
        EXPECT_EQ(f.sent, static_cast<uint64_t>(c.packets));
        EXPECT_EQ(f.durationMs, t - 1000);
    }
    // A new stream (SSRC) does not count the jump of its timestamps as jitter.
    CallStats s;
    s.Arrived(1, 0, 0);
    s.Arrived(1, 160, 20);
    s.Arrived(2, 999999, 40);
    s.Arrived(2, 999999 + 160, 60);
    EXPECT_LT(s.Figures(ReceiveFigures{}, 60).jitterMs, 0.01);
}

TEST(CaasCallStats, TheFarEndsReportAndTheRatingFollowTheFigures) {
    CallStats s;
    s.Start(0);
    ReceiveFigures rx;
    rx.played = 990;
    rx.lost = 10;  // 1 %
    CallFigures f = s.Figures(rx, 20000);
    EXPECT_FALSE(f.rttKnown);
    EXPECT_EQ(f.oneWayDelayMs, 80.0);  // no round trip yet: the buffer's 3 frames and one more
    EXPECT_NEAR(f.lossPercent, 1.0, 1e-9);
    EXPECT_NEAR(f.r, 75.3 - (DelayImpairment(80) - DelayImpairment(0)), 0.1);

    // Their report: 5 of ours lost, jitter 80 units (10 ms), LSR 1 s ago less 0.5 s held.
    s.Report(5, 80, 0x00040000u, 0x00008000u, 0x00050000u + 0x3333);  // + 200 ms
    f = s.Figures(rx, 20000);
    ASSERT_TRUE(f.rttKnown);
    EXPECT_NEAR(f.rttMs, 700.0, 0.1);
    EXPECT_EQ(f.farLost, 5u);
    EXPECT_NEAR(f.farJitterMs, 10.0, 1e-9);
    EXPECT_EQ(f.reports, 1u);
    EXPECT_NEAR(f.oneWayDelayMs, 350.0 + 80.0, 0.1);
    EXPECT_LT(f.mos, 3.0);  // 430 ms one way and 1 % lost without concealment

    // A report without LSR keeps the last round trip.
    s.Report(6, 0, 0, 0, 0x00090000u);
    f = s.Figures(rx, 20000);
    EXPECT_NEAR(f.rttMs, 700.0, 0.1);
    EXPECT_EQ(f.farLost, 6u);
    EXPECT_EQ(f.reports, 2u);

    const std::string line = DescribeCall(f);
    EXPECT_NE(line.find("20 s, sent 0 received 0 lost 10 "), std::string::npos) << line;
    EXPECT_NE(line.find("rtt 700.0 ms"), std::string::npos) << line;
    EXPECT_NE(line.find("MOS "), std::string::npos) << line;
}

// What the status query and the SDK's call information read: a running call's figures, the
// newest running call's for 0, and the last ended call's once none runs.
TEST(CaasCallStats, TheBoardOfRunningAndEndedCalls) {
    caas::CallFiguresBoard board;
    CallFigures f;
    EXPECT_FALSE(board.Get(0, f));
    auto figures = [](uint64_t sent) {
        CallFigures x;
        x.sent = sent;
        return x;
    };
    struct Step {
        uint32_t call;
        uint64_t sent;
        bool ended;
        // then: what 0, call 1 and call 2 give (0: nothing)
        uint64_t any, one, two;
    } steps[] = {
        {1, 50, false, 50, 50, 0},
        {1, 100, false, 100, 100, 0},   // refreshed
        {2, 7, false, 7, 100, 7},       // the newest running call
        {2, 9, true, 100, 100, 9},      // 2 ended: 1 runs on
        {1, 250, true, 250, 250, 0},    // 1 ended last: its final figures
        {3, 1, false, 1, 250, 0},      // 1 stays the last ended until another ends
        {3, 2, true, 2, 0, 0},          // 3 is
    };
    for (const Step& s : steps) {
        board.Put(s.call, figures(s.sent), s.ended);
        SCOPED_TRACE("call " + std::to_string(s.call) + (s.ended ? " ended" : " running"));
        for (auto [id, want] : {std::pair<uint32_t, uint64_t>{0, s.any}, {1, s.one}, {2, s.two}}) {
            CallFigures got;
            EXPECT_EQ(board.Get(id, got), want != 0) << "call " << id;
            if (want) {
                EXPECT_EQ(got.sent, want) << "call " << id;
            }
        }
    }
}
