// KeepAlive driven on the test thread through fake ports: each event's effects are one
// transcript (what is sent, the timer, the outcomes), compared exactly. The timer is the
// test's: its expiry is the Timer event; the random source is the test's too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caas/sip/KeepAlive.h"

using caas::KeepAlive;
using caas::KeepAliveKind;
using caas::KeepAliveSettings;
using Lines = std::vector<std::string>;
using Kind = KeepAliveKind;

namespace {

// Writes each call down as one line in the order it comes, so that a test compares both what
// KeepAlive did and in which order.
class FakePorts : public caas::IKeepAlivePorts {
public:
    // The line is recorded before the result is given, so a send that is refused still shows in
    // the transcript.
    bool SendStun() override {
        m_out.push_back("stun");
        return sends;
    }
    bool SendOptions() override {
        m_out.push_back("options");
        return sends;
    }
    bool StartCrlf(int intervalMs) override {
        m_out.push_back("crlf " + std::to_string(intervalMs));
        return sends;
    }
    void StopSending() override { m_out.push_back("stop sending"); }
    // No clock runs here: the wait is only written down, and a test plays the expiry by calling
    // Timer() itself, even when nothing is armed.
    void ArmTimer(int ms) override { m_out.push_back("arm " + std::to_string(ms)); }
    void DisarmTimer() override { m_out.push_back("disarm"); }
    uint32_t Random() override { return random; }
    void Log(const std::string& text) override { m_out.push_back("log " + text); }
    void FlowLost(const std::string& why) override { m_out.push_back("lost: " + why); }
    void AddressChanged(const std::string& from, const std::string& to) override {
        m_out.push_back("moved " + from + " -> " + to);
    }

    // The swap leaves the record empty, so each call returns only the lines since the last one; an
    // event without effects gives an empty list.
    Lines Take() {
        Lines out;
        out.swap(m_out);
        return out;
    }

    // The result of all three kinds of sending; false plays a transport that takes nothing.
    bool sends = true;
    // KeepAliveWaitMs turns UINT32_MAX into the whole interval, which is why the transcripts can
    // say "arm 25000"; a smaller number would shorten those waits and break the exact comparisons.
    uint32_t random = UINT32_MAX;

private:
    Lines m_out;
};

// The two waits differ so that an "arm" line tells which one was meant: 25000 until the next
// keep-alive, 5000 for an answer. The tcp and off settings are copies of this with one field
// changed.
KeepAliveSettings Udp() {
    KeepAliveSettings s;
    s.intervalMs = 25000;
    s.answerMs = 5000;
    return s;
}

// One event with its complete effects: an extra line fails the step just as a missing one does.
struct Step {
    enum Event { Start, Stop, StunAnswer, OptionsAnswer, Failed, Timer } event;
    std::string text;  // Start and answers: the public address; Failed: why
    Lines expect;
    Kind after;
};

// The steps of a scenario run on one KeepAlive, so each depends on the state the earlier ones
// left, such as the verdict on STUN.
struct Scenario {
    const char* name;
    KeepAliveSettings settings;
    std::vector<Step> steps;
    // Holds for the whole scenario. It stands last and has a default so that the tables can leave
    // it out.
    bool sends = true;
};

// Every scenario gets new ports and a new KeepAlive, so no verdict carries over from one to the
// next.
void RunScenarios(const std::vector<Scenario>& scenarios) {
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        FakePorts ports;
        ports.sends = sc.sends;
        // Declared after the ports it is given, so it is destroyed before them.
        KeepAlive k(ports, sc.settings);
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Step& s = sc.steps[i];
            // There is no default: an event added without a case here would call nothing, and its
            // step would see an empty transcript.
            switch (s.event) {
            case Step::Start: k.Start(s.text); break;
            case Step::Stop: k.Stop(); break;
            case Step::StunAnswer: k.Answered(Kind::Stun, s.text); break;
            case Step::OptionsAnswer: k.Answered(Kind::Options, s.text); break;
            case Step::Failed: k.Failed(s.text); break;
            case Step::Timer: k.Timer(); break;
            }
            // Taking the lines after every step keeps a mismatch from spilling its lines into the
            // next step's comparison; EXPECT lets the remaining steps run.
            EXPECT_EQ(ports.Take(), s.expect);
            EXPECT_EQ(k.kind(), s.after);
        }
    }
}

const char kPub[] = "198.51.100.7:40001";
// Differs from kPub in the port alone, so the comparison of addresses has to include the port.
const char kMoved[] = "198.51.100.7:40999";
const Lines kProbe = {"stun", "arm 5000"};
// The probe's silence is a verdict, not a lost flow. No OPTIONS goes out yet: the first follows
// when the 25000 ms wait expires.
const Lines kNoStun = {"stop sending", "log the registrar answers no STUN: keep-alive by OPTIONS", "arm 25000"};
const Lines kStunYes = {"log the registrar answers STUN: keep-alive by STUN binding requests", "arm 25000"};

TEST(CaasKeepAlive, WaitsAreSpreadOver80To100Percent) {
    // The spread is 5000 ms here, and 5000 times UINT32_MAX does not fit in 32 bits, so this also
    // catches a product calculated too narrowly.
    EXPECT_EQ(caas::KeepAliveWaitMs(25000, UINT32_MAX), 25000);
    EXPECT_EQ(caas::KeepAliveWaitMs(25000, 0), 20000);
    // UINT32_MAX / 2 rounds down to just under half, so the wait is a hair below 20000 + 2500 and
    // is cut to 22499, not rounded to 22500.
    EXPECT_EQ(caas::KeepAliveWaitMs(25000, UINT32_MAX / 2), 22499);
    EXPECT_EQ(caas::KeepAliveWaitMs(10, 0), 8);
    // The wait is at least 1 ms, even for an interval of 0.
    EXPECT_EQ(caas::KeepAliveWaitMs(0, UINT32_MAX), 1);
}

// How the kind is picked: the stream's own ping on tcp; on udp the STUN probe's answer (or
// its silence) decides, and nothing at all with interval 0.
TEST(CaasKeepAlive, PicksTheKind) {
    KeepAliveSettings tcp = Udp();
    tcp.stream = true;
    KeepAliveSettings off = Udp();
    off.intervalMs = 0;
    // The scenarios also fix how long a verdict lasts. OPTIONS outlives a stop and a lost flow, so
    // the next Start only arms the timer. STUN outlives a repeated Start, but not its own silence:
    // the Start after that probes again. A Start while a kind is active first stops and disarms
    // it.
    RunScenarios({
        {"tcp: the stream's ping, whose failure is a lost flow",
         tcp,
         {{Step::Start, kPub, {"crlf 25000"}, Kind::Crlf},
          {Step::Timer, "", {}, Kind::Crlf},
          {Step::Failed, "Connection timed out", {"stop sending", "disarm", "lost: Connection timed out"}, Kind::None},
          {Step::Failed, "again", {}, Kind::None}}},
        {"tcp: a ping that cannot start", tcp,
         {{Step::Start, kPub, {"crlf 25000", "stop sending", "disarm", "lost: the stream's ping does not start"},
           Kind::None}},
         false},
        {"off", off, {{Step::Start, kPub, {}, Kind::None}, {Step::Timer, "", {}, Kind::None}}},
        {"udp, a registrar that answers STUN",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::StunAnswer, kPub, kStunYes, Kind::Stun},
          {Step::Timer, "", {"stun", "arm 5000"}, Kind::Stun},
          {Step::StunAnswer, kPub, {"arm 25000"}, Kind::Stun},
          {Step::StunAnswer, kPub, {}, Kind::Stun}}},  // a duplicate answer: nothing asked
        {"udp, a registrar that answers no STUN",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options},
          {Step::StunAnswer, kPub, {}, Kind::Options},  // the probe's late answer
          {Step::Timer, "", {"options", "arm 5000"}, Kind::Options},
          {Step::OptionsAnswer, kPub, {"arm 25000"}, Kind::Options}}},
        {"udp, a probe that fails or cannot be sent: OPTIONS",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Failed, "STUN 400", {"stop sending", "arm 25000"}, Kind::Options},
          {Step::Timer, "", {"options", "arm 5000"}, Kind::Options}}},
        {"udp, started again by each registration: the verdict is kept",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options},
          {Step::Start, kPub, {"stop sending", "disarm", "arm 25000"}, Kind::Options},
          {Step::Stop, "", {"stop sending", "disarm"}, Kind::None},
          {Step::Timer, "", {}, Kind::None},
          {Step::OptionsAnswer, kPub, {}, Kind::None},
          {Step::Start, kPub, {"arm 25000"}, Kind::Options}}},
        {"udp, STUN kept, until a STUN flow goes silent: then asked again",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::StunAnswer, kPub, kStunYes, Kind::Stun},
          {Step::Start, kPub, {"stop sending", "disarm", "arm 25000"}, Kind::Stun},
          {Step::Timer, "", {"stun", "arm 5000"}, Kind::Stun},
          {Step::Timer, "", {"stop sending", "disarm", "lost: no answer to the STUN keep-alive within 5000 ms"},
           Kind::None},
          {Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options}}},
        {"udp, an OPTIONS flow that went silent keeps OPTIONS",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options},
          {Step::Timer, "", {"options", "arm 5000"}, Kind::Options},
          {Step::Timer, "", {"stop sending", "disarm", "lost: no answer to the OPTIONS keep-alive within 5000 ms"},
           Kind::None},
          {Step::Start, kPub, {"arm 25000"}, Kind::Options}}},
    });
}

// A keep-alive without an answer in time, or that cannot be sent, loses the flow at once:
// the registration is lost within one interval and the answer time.
TEST(CaasKeepAlive, SilenceIsALostFlow) {
    // Timer has two meanings: while the interval runs it sends the next keep-alive, and while an
    // answer is due it means silence. With these settings a dead flow is noticed at most 25000 +
    // 5000 = 30000 ms after the last answer. Failed, too, loses the flow only while an answer is
    // due.
    RunScenarios({
        {"OPTIONS unanswered",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options},
          {Step::Timer, "", {"options", "arm 5000"}, Kind::Options},
          {Step::Timer, "", {"stop sending", "disarm", "lost: no answer to the OPTIONS keep-alive within 5000 ms"},
           Kind::None},
          {Step::OptionsAnswer, kPub, {}, Kind::None}}},
        {"STUN unanswered",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::StunAnswer, kPub, kStunYes, Kind::Stun},
          {Step::Timer, "", {"stun", "arm 5000"}, Kind::Stun},
          {Step::Timer, "", {"stop sending", "disarm", "lost: no answer to the STUN keep-alive within 5000 ms"},
           Kind::None}}},
        {"a send error reported while waiting for the answer",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options},
          {Step::Failed, "stray", {}, Kind::Options},  // nothing on its way: nothing to lose
          {Step::Timer, "", {"options", "arm 5000"}, Kind::Options},
          {Step::Failed, "Network is unreachable",
           {"stop sending", "disarm", "lost: Network is unreachable"}, Kind::None}}},
    });

    // Done by hand because sending must work for the probe and fail only afterwards, which a
    // scenario's single flag cannot express.
    FakePorts ports;
    KeepAlive k(ports, Udp());
    k.Start(kPub);
    k.Timer();  // no STUN
    // Throws away the lines of the probe and its verdict, so that the next Take holds the refused
    // send alone.
    ports.Take();
    ports.sends = false;
    k.Timer();
    // No "arm 5000" follows "options": what was not sent has no answer to wait for, so the flow is
    // lost in the same call.
    EXPECT_EQ(ports.Take(), (Lines{"options", "stop sending", "disarm", "lost: the OPTIONS keep-alive cannot be sent"}));
    EXPECT_EQ(k.kind(), Kind::None);
}

// The public address the answers name against the one the registrar saw when we
// registered: a change stops the keep-alive and asks for a registration at once.
TEST(CaasKeepAlive, APublicAddressThatMovesRegistersAgain) {
    // The reference is the address given to Start or, if that was empty, the first one an answer
    // names. A move is reported as "moved" instead of "lost", though both end in Kind::None, and
    // the STUN verdict survives it.
    RunScenarios({
        {"STUN's mapped address moves",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::StunAnswer, kPub, kStunYes, Kind::Stun},
          {Step::Timer, "", {"stun", "arm 5000"}, Kind::Stun},
          {Step::StunAnswer, kMoved, {"stop sending", "disarm", std::string("moved ") + kPub + " -> " + kMoved},
           Kind::None},
          {Step::Start, kMoved, {"arm 25000"}, Kind::Stun}}},  // STUN known: no probe
        {"already moved when the probe is answered",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::StunAnswer, kMoved,
           {"log the registrar answers STUN: keep-alive by STUN binding requests", "stop sending", "disarm",
            std::string("moved ") + kPub + " -> " + kMoved},
           Kind::None}}},
        {"an OPTIONS answer's Via moves",
         Udp(),
         {{Step::Start, kPub, kProbe, Kind::Probe},
          {Step::Timer, "", kNoStun, Kind::Options},
          {Step::Timer, "", {"options", "arm 5000"}, Kind::Options},
          {Step::OptionsAnswer, kMoved, {"stop sending", "disarm", std::string("moved ") + kPub + " -> " + kMoved},
           Kind::None}}},
        {"an answer that names no address, and a registrar that named none: nothing to compare",
         Udp(),
         {{Step::Start, "", kProbe, Kind::Probe},
          {Step::StunAnswer, "", kStunYes, Kind::Stun},
          {Step::Timer, "", {"stun", "arm 5000"}, Kind::Stun},
          {Step::StunAnswer, kPub, {"arm 25000"}, Kind::Stun},  // the first one named: the reference
          {Step::Timer, "", {"stun", "arm 5000"}, Kind::Stun},
          {Step::StunAnswer, kMoved, {"stop sending", "disarm", std::string("moved ") + kPub + " -> " + kMoved},
           Kind::None}}},
    });
}

}  // namespace
