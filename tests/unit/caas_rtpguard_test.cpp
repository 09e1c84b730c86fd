// Whose RTP a call hears (RtpSourceGuard) and the receive path behind it (RtpReceiver):
// scripts of a call on a fake clock (ms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "caas/sip/Media.h"

using namespace caas::media;

namespace {

const RtpSource kSdp{0x0A000001, 4000};       // what the far party's SDP names (behind NAT: private)
const RtpSource kNat{0xCB007105, 5000};       // where the far party really sends from
const RtpSource kStranger{0x7F000003, 6000};  // a third address spraying the port
const RtpSource kMoved{0x0A000002, 4002};     // the far party's new SDP after a move
const RtpSource kNone{};

struct Step {
    uint64_t at;
    char event;       // 'p' the SDP names `addr`, 'u' the call is up, 'r' a packet from `addr`
    RtpSource addr;
    bool heard;       // for 'r'
    RtpSource sendTo; // where our audio goes after the step
};

struct GuardCase {
    const char* name;
    std::vector<Step> steps;
    uint64_t admitted, dropped;
};

TEST(CaasRtpGuard, HearsTheFarPartyOnlyAndLatchesItsNatAddress) {
    const uint64_t T = RtpSourceGuard::kSettleMs;
    const GuardCase cases[] = {
        {"the SDP's address, before and after the answer; the stranger never",
         {{0, 'p', kSdp, false, kSdp},
          {10, 'r', kSdp, true, kSdp},  // early media
          {20, 'r', kStranger, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {110, 'r', kSdp, true, kSdp},
          {120, 'r', kStranger, false, kSdp},
          {100 + T + 5000, 'r', kStranger, false, kSdp}},
         2, 3},
        {"behind NAT: the first source after the answer latches; ours follows once the trial is over",
         {{0, 'p', kSdp, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {150, 'r', kNat, true, kSdp},
          {160, 'r', kStranger, false, kSdp},
          {100 + T, 'r', kNat, true, kNat},
          {100 + T + 10, 'r', kStranger, false, kNat},
          {100 + T + 20, 'r', kSdp, false, kNat}},  // final: even the SDP's address is late now
         2, 3},
        {"the SDP's address takes a trial latch over from whoever came first",
         {{0, 'p', kSdp, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {110, 'r', kStranger, true, kSdp},
          {120, 'r', kSdp, true, kSdp},
          {130, 'r', kStranger, false, kSdp},
          {100 + T + 1, 'r', kStranger, false, kSdp}},
         2, 2},
        {"a stranger that sent before the answer does not latch in the trial",
         {{0, 'p', kSdp, false, kSdp},
          {10, 'r', kStranger, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {110, 'r', kStranger, false, kSdp},
          {150, 'r', kNat, true, kSdp},
          {170, 'r', kStranger, false, kSdp},
          {100 + T + 10, 'r', kStranger, false, kNat},
          {100 + T + 20, 'r', kNat, true, kNat}},
         2, 4},
        {"a source of early media (NAT, no one else) latches once the trial is over",
         {{0, 'p', kSdp, false, kSdp},
          {10, 'r', kNat, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {200, 'r', kNat, false, kSdp},
          {100 + T, 'r', kNat, true, kNat},
          {100 + T + 10, 'r', kStranger, false, kNat}},
         1, 3},
        {"the far party moves: a new trial, which its new address takes over",
         {{0, 'p', kSdp, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {110, 'r', kSdp, true, kSdp},
          {9000, 'p', kMoved, false, kMoved},
          {9010, 'r', kSdp, true, kMoved},  // still on its way from the old address
          {9020, 'r', kMoved, true, kMoved},
          {9030, 'r', kSdp, false, kMoved}},
         3, 1},
        {"a hold (0.0.0.0) changes nothing",
         {{0, 'p', kSdp, false, kSdp},
          {100, 'u', kNone, false, kSdp},
          {110, 'r', kSdp, true, kSdp},
          {200, 'p', RtpSource{0, 4000}, false, kSdp},
          {210, 'r', kSdp, true, kSdp}},
         2, 0},
        {"no SDP address and no source address: nothing is heard",
         {{0, 'r', kSdp, false, kNone}, {10, 'u', kNone, false, kNone}, {20, 'r', kNone, false, kNone}},
         0, 2},
        {"a clock seen going back counts as no time: the trial goes on",
         {{0, 'p', kSdp, false, kSdp},
          {5000, 'u', kNone, false, kSdp},
          {5010, 'r', kNat, true, kSdp},
          {10, 'r', kNat, true, kSdp},
          {20, 'r', kSdp, true, kSdp}},
         3, 0},
    };
    for (const GuardCase& c : cases) {
        RtpSourceGuard g;
        for (const Step& s : c.steps) {
            if (s.event == 'p') g.SetPeer(s.addr, s.at);
            if (s.event == 'u') g.Up(s.at);
            if (s.event == 'r') {
                EXPECT_EQ(g.Admit(s.addr, s.at), s.heard) << c.name << " at " << s.at;
            }
            EXPECT_TRUE(g.SendTo() == s.sendTo) << c.name << " at " << s.at << ": sends to " << g.SendTo().ip;
        }
        EXPECT_EQ(g.stats().admitted, c.admitted) << c.name;
        EXPECT_EQ(g.stats().dropped, c.dropped) << c.name;
    }
}

// ---- The receive path ----------------------------------------------------------------

std::vector<uint8_t> ToneFrame(Codec codec, int frame) {
    int16_t pcm[kFrame];
    for (size_t i = 0; i < kFrame; ++i)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (frame * kFrame + i) / kRate));
    std::vector<uint8_t> out(kFrame);
    Encode(codec, pcm, kFrame, out.data());
    return out;
}

double Rms(const std::vector<int16_t>& s) {
    double sum = 0;
    for (int16_t v : s) sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// The attack: during a call a third address sends silence at 100 packets/s, a new
// SSRC each time. The far party's tone must play on as if it were not there.
TEST(CaasRtpReceiver, AStrangersNewStreamsChangeNothingHeard) {
    for (bool attacked : {false, true}) {
        RtpReceiver rx;
        rx.SetCodec(Codec::Pcma);
        rx.Guard().SetPeer(kSdp, 0);
        rx.Guard().Up(0);
        rx.SetPlaying(true);
        const std::vector<uint8_t> silence(kFrame, 0xD5);  // A-law zero
        std::vector<int16_t> heard;
        uint32_t strangerSsrc = 1000;
        for (int tick = 0; tick < 200; ++tick) {
            const uint64_t now = static_cast<uint64_t>(tick) * 20;
            RtpHeader far{8, static_cast<uint16_t>(tick + 65500), static_cast<uint32_t>(tick * kFrame), 0x1234};
            const std::vector<uint8_t> tone = ToneFrame(Codec::Pcma, tick);
            EXPECT_TRUE(rx.Receive(kSdp, far, tone.data(), tone.size(), now));
            if (attacked) {
                for (int k = 0; k < 2; ++k) {
                    RtpHeader bad{8, static_cast<uint16_t>(tick), 0, strangerSsrc++};
                    EXPECT_FALSE(rx.Receive(kStranger, bad, silence.data(), silence.size(), now + 5 + k));
                }
            }
            int16_t frame[kFrame];
            rx.Get(frame);
            if (tick >= 10) heard.insert(heard.end(), frame, frame + kFrame);
        }
        EXPECT_NEAR(Rms(heard), 8000 / std::sqrt(2.0), 300) << (attacked ? "attacked" : "alone");
        EXPECT_EQ(rx.JitterStats().resyncs, 0u);
        EXPECT_EQ(rx.stats().ssrcChanges, 0u);
        EXPECT_EQ(rx.GuardStats().dropped, attacked ? 400u : 0u);
        EXPECT_EQ(rx.GuardStats().admitted, 200u);
    }
}

// What is let in but not played, and a new stream of the far party's own.
TEST(CaasRtpReceiver, PlaysOnlyTheCallsCodecWhileRunningAndTakesTheFarPartysNewStream) {
    RtpReceiver rx;
    rx.SetCodec(Codec::Pcmu);
    rx.Guard().SetPeer(kSdp, 0);
    rx.Guard().Up(0);
    const std::vector<uint8_t> tone = ToneFrame(Codec::Pcmu, 0);
    // Before the media run: heard (the far party is there), not played.
    EXPECT_TRUE(rx.Receive(kSdp, RtpHeader{0, 1, 0, 7}, tone.data(), tone.size(), 0));
    EXPECT_EQ(rx.JitterStats().received, 0u);
    rx.SetPlaying(true);
    // An event (another payload type), an empty packet, one of 2000 bytes (cut to 120 ms).
    EXPECT_TRUE(rx.Receive(kSdp, RtpHeader{101, 2, 0, 7}, tone.data(), 4, 20));
    EXPECT_TRUE(rx.Receive(kSdp, RtpHeader{0, 3, 0, 7}, nullptr, 0, 40));
    std::vector<uint8_t> big(2000, 0xFF);
    EXPECT_TRUE(rx.Receive(kSdp, RtpHeader{0, 4, 0, 7}, big.data(), big.size(), 60));
    EXPECT_EQ(rx.JitterStats().received, 1u);
    // The far party's phone starts a new stream (a transfer, a restart): taken.
    EXPECT_TRUE(rx.Receive(kSdp, RtpHeader{0, 900, 0, 8}, tone.data(), tone.size(), 80));
    EXPECT_EQ(rx.stats().ssrcChanges, 1u);
    EXPECT_EQ(rx.JitterStats().resyncs, 1u);
    // Another codec's payload type is not played.
    EXPECT_TRUE(rx.Receive(kSdp, RtpHeader{8, 901, 0, 8}, tone.data(), tone.size(), 100));
    EXPECT_EQ(rx.JitterStats().received, 2u);
}

}  // namespace
