// The sound card endpoint through a fake sound system (the port it talks to): device
// choice by name, a device lost mid-call and found again, the first opening failing, a
// device at 48 kHz; and the rate converter between 8 kHz and a device's own rate.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "caas/SdkLog.h"
#include "caas/sip/AudioDevice.h"
#include "caas/sip/Resampler.h"

using namespace caas::media;

namespace {

const std::vector<SoundDevice> kDevices = {
    {"Microphone (USB Headset)", true, false},
    {"Speakers (Realtek High Definition Audio)", false, true},
    {"USB Headset", true, true},
    {"Line In", true, false},
    {"Speakers (Realtek High Definition Audio)", false, true},  // the same under another host API
};

TEST(CaasDeviceChoice, ByNameInItsDirection) {
    struct Case {
        const char* wanted;
        bool input;
        int fallback, expected;
    } cases[] = {
        {"", true, 3, 3},                    // none named: the default
        {"", false, -1, -1},                 // ... which may be none
        {"USB Headset", true, 0, 2},         // the full name before a name that contains it
        {"usb headset", false, 1, 2},        // any case
        {"realtek", false, 0, 1},            // a part of a name
        {"Line In", false, 1, -1},           // an input only: not an output
        {"Microphone (USB Headset)", false, 1, -1},
        {"Bluetooth", true, 0, -1},          // nothing like it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wanted) + (c.input ? " (input)" : " (output)"));
        std::string error;
        EXPECT_EQ(PickDevice(kDevices, c.wanted, c.input, c.fallback, error), c.expected);
        if (c.expected < 0 && *c.wanted) {
            // The names there are, for the administrator.
            EXPECT_NE(error.find(c.wanted), std::string::npos) << error;
            EXPECT_NE(error.find("\"Line In\""), std::string::npos) << error;
        }
    }
    EXPECT_EQ(DescribeDevices(kDevices),
              "input: \"Microphone (USB Headset)\", \"USB Headset\", \"Line In\"; "
              "output: \"Speakers (Realtek High Definition Audio)\", \"USB Headset\"");
    EXPECT_EQ(DescribeDevices({}), "input: none; output: none");
}

// The fake: its state is the test's, the endpoint owns the system.
struct FakeState {
    bool present = true;   // Start and Open succeed
    bool running = true;   // the stream runs
    bool started = false;  // between a Start that worked and Stop
    int rate = 8000;       // the rate the devices open at
    int starts = 0;  // tries
    int lastIn = -2, lastOut = -2;
    SampleRing* mic = nullptr;
    SampleRing* speaker = nullptr;
};

class FakeSound : public SoundSystem {
public:
    explicit FakeSound(std::shared_ptr<FakeState> s) : m_s(std::move(s)) {}
    bool Start(std::string& error) override {
        ++m_s->starts;
        if (!m_s->present) error = "no sound system";
        m_s->started = m_s->present;
        return m_s->present;
    }
    void Stop() override {
        m_s->started = false;
        m_s->mic = m_s->speaker = nullptr;
    }
    std::vector<SoundDevice> Devices() override { return m_s->present ? kDevices : std::vector<SoundDevice>{}; }
    int DefaultInput() override { return m_s->present ? 0 : -1; }
    int DefaultOutput() override { return m_s->present ? 1 : -1; }
    bool Open(int in, int out, SampleRing& mic, SampleRing& speaker, StreamRates& rates, std::string& error) override {
        EXPECT_TRUE(m_s->started);
        m_s->lastIn = in;
        m_s->lastOut = out;
        if (!m_s->present) {
            error = "device unavailable";
            return false;
        }
        m_s->mic = &mic;
        m_s->speaker = &speaker;
        m_s->running = true;
        rates.in = rates.out = m_s->rate;
        return true;
    }
    bool Running() override { return m_s->running; }

private:
    std::shared_ptr<FakeState> m_s;
};

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log.Open(dir.PathOf("log.txt"))); }
    // The SDK log's lines without their time stamps ("[E] text").
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string text = dir.Read("log.txt");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            size_t level = line.find(" [");
            if (level != std::string::npos) out.push_back(line.substr(level + 1));
            at = end + 1;
        }
        return out;
    }
    std::unique_ptr<AudioEndpoint> open(const AudioConfig& cfg = {}) {
        return OpenDeviceAudio(nullptr, cfg, log, std::make_unique<FakeSound>(state));
    }
    dctest::TempDir dir{"caas-device"};
    caas::SdkLog log;
    std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
};

// One tick of a call: the stream thread gives a frame of the microphone (level 500) when
// a stream runs; the endpoint's capture says what the call sends.
int16_t tick(AudioEndpoint& ep, FakeState& s) {
    std::vector<int16_t> mic(kFrame, 500);
    if (s.mic && s.running) s.mic->Write(mic.data(), mic.size());
    int16_t frame[kFrame];
    ep.Capture(frame);
    std::vector<int16_t> heard(kFrame, 7);
    ep.Playback(heard.data());
    return frame[kFrame - 1];
}

// Scripts of a call's sound device, one event at a tick (20 ms): 'L' the device is lost (the
// stream stops, it cannot be opened), 'B' it is back; what the call sends at given ticks,
// and the log's lines.
TEST_F(DeviceFixture, LostMidCallTheCallGoesOnAndTheDeviceIsFoundAgain) {
    struct Event {
        int at;
        char what;
    };
    struct Case {
        const char* name;
        bool presentAtStart;
        std::vector<Event> events;
        int ticks;
        std::vector<std::pair<int, int16_t>> sends;  // (tick, last sample sent)
        std::vector<std::string> log;                // the lines' beginnings, in order
        int starts;
    } cases[] = {
        {"lost at 1 s, back at 4 s: found at the check after it (every 2 s)",
         true, {{50, 'L'}, {200, 'B'}}, 300,
         {{10, 500}, {49, 500}, {50, 0}, {200, 0}, {250, 0}, {251, 500}, {299, 500}},
         {"[E] sound device lost mid-call", "[I] sound device not back yet (no sound system), tried 1 times",
          "[I] sound device back after 2 tries: input \"Microphone (USB Headset)\", output \"Speakers"},
         3},
        {"lost, and back before the first check",
         true, {{20, 'L'}, {40, 'B'}}, 200,
         {{20, 0}, {120, 0}, {121, 500}},
         {"[E] sound device lost mid-call", "[I] sound device back after 1 tries"},
         2},
        {"none at the start, plugged in a second later",
         false, {{50, 'B'}}, 150,
         {{1, 0}, {100, 0}, {101, 500}},
         {"[E] sound device not used, the call goes on with silence: no sound system",
          "[I] sound device back after 1 tries"},
         2},
        {"never there: the retries go on, logged once a minute",
         false, {}, 3200 * 2,
         {{6000, 0}},
         {"[E] sound device not used", "[I] sound device not back yet (no sound system), tried 1 times",
          "[I] sound device not back yet (no sound system), tried 31 times",
          "[I] sound device not back yet (no sound system), tried 61 times"},
         65},  // the first and one every 100 ticks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Close();
        dir.Write("log.txt", "");
        ASSERT_TRUE(log.Open(dir.PathOf("log.txt")));
        *state = FakeState{};
        state->present = c.presentAtStart;
        {
            auto ep = open();
            size_t next = 0, sendAt = 0;
            for (int t = 1; t <= c.ticks; ++t) {
                while (next < c.events.size() && c.events[next].at == t) {
                    if (c.events[next].what == 'L') state->present = state->running = false;
                    if (c.events[next].what == 'B') state->present = true;
                    ++next;
                }
                const int16_t sent = tick(*ep, *state);
                if (sendAt < c.sends.size() && c.sends[sendAt].first == t) {
                    EXPECT_EQ(sent, c.sends[sendAt].second) << "tick " << t;
                    ++sendAt;
                }
            }
            EXPECT_EQ(sendAt, c.sends.size());
        }
        const std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), c.log.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.log[i], 0), 0u) << got[i];
        EXPECT_EQ(state->starts, c.starts);
        EXPECT_FALSE(state->started) << "the sound system is stopped with the endpoint";
    }
}

TEST_F(DeviceFixture, NamedDevicesAndAMissingNameFallsBackToTheDefault) {
    AudioConfig cfg;
    cfg.inDevice = "usb headset";
    cfg.outDevice = "headset";
    {
        auto ep = open(cfg);
        EXPECT_EQ(state->lastIn, 2);
        EXPECT_EQ(state->lastOut, 2);
    }
    EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());

    cfg.outDevice = "Bluetooth Speaker";
    {
        auto ep = open(cfg);
        EXPECT_EQ(state->lastIn, 2);
        EXPECT_EQ(state->lastOut, 1);  // the default output
        EXPECT_EQ(tick(*ep, *state), 500);
    }
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("[E] no sound output device named \"Bluetooth Speaker\" among input: ", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("the default output is used"), std::string::npos) << got[0];

    // The listing at the start.
    log.Close();
    dir.Write("log.txt", "");
    ASSERT_TRUE(log.Open(dir.PathOf("log.txt")));
    FakeSound sys(state);
    LogSoundDevices(cfg, log, sys);
    const std::vector<std::string> start = lines();
    ASSERT_EQ(start.size(), 2u) << ::testing::PrintToString(start);
    EXPECT_EQ(start[0], "[I] sound devices: " + DescribeDevices(kDevices) +
                            "; default input \"Microphone (USB Headset)\", default output \"Speakers (Realtek High "
                            "Definition Audio)\"");
    EXPECT_EQ(start[1].rfind("[E] audio_out: no sound output device named \"Bluetooth Speaker\"", 0), 0u) << start[1];
}

// A device at 48 kHz (Windows' shared mode): the call still sends and plays 8 kHz.
TEST_F(DeviceFixture, ADeviceAtItsOwnRateIsConverted) {
    state->rate = 48000;
    auto ep = open();
    std::vector<int16_t> mic(960, 1000);
    int16_t frame[kFrame];
    for (int t = 0; t < 10; ++t) {
        state->mic->Write(mic.data(), mic.size());
        ep->Capture(frame);
        std::vector<int16_t> heard(kFrame, -2000);
        ep->Playback(heard.data());
    }
    for (size_t i = 0; i < kFrame; ++i) ASSERT_NEAR(frame[i], 1000, 2) << i;
    // 10 frames of 8 kHz make 10 * 960 samples at 48 kHz, less the converter's delay; the
    // speaker's ring holds 200 ms at most.
    std::vector<int16_t> out(9600);
    const size_t n = state->speaker->Read(out.data(), out.size());
    EXPECT_GE(n, 9000u);
    EXPECT_NEAR(out[n - 1], -2000, 4);
}

// The converter keeps a tone of the telephone band and its level, both ways, and the
// number of samples follows the rates.
TEST(CaasResampler, ToneThroughBothWays) {
    struct Case {
        int from, to;
        double hz;
    } cases[] = {{8000, 48000, 1000}, {48000, 8000, 1000}, {8000, 44100, 3000}, {44100, 8000, 300}, {8000, 8000, 440}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " Hz " + std::to_string(c.hz));
        Resampler r(c.from, c.to);
        const int seconds = 1;
        std::vector<int16_t> in(static_cast<size_t>(c.from * seconds));
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<int16_t>(10000 * std::sin(2 * 3.14159265358979 * c.hz * static_cast<double>(i) / c.from));
        for (size_t at = 0; at < in.size(); at += 137) r.Push(in.data() + at, std::min<size_t>(137, in.size() - at));
        std::vector<int16_t> out(static_cast<size_t>(c.to * seconds) + 100);
        const size_t n = r.Pull(out.data(), out.size());
        EXPECT_NEAR(static_cast<double>(n), c.to * seconds, c.to * 0.002 + 2);
        // The level of the tone after the filter's start: within 1 dB (10000 peak, 7071 RMS).
        double sum = 0;
        size_t from = n / 4;
        for (size_t i = from; i < n; ++i) sum += static_cast<double>(out[i]) * out[i];
        const double rms = std::sqrt(sum / static_cast<double>(n - from));
        EXPECT_NEAR(20 * std::log10(rms / 7071.0), 0.0, 1.0);
    }
    // Above the telephone band at 48 kHz: taken out rather than folded into the band.
    Resampler down(48000, 8000);
    std::vector<int16_t> in(48000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(10000 * std::sin(2 * 3.14159265358979 * 7000 * i / 48000.0));
    down.Push(in.data(), in.size());
    std::vector<int16_t> out(8000);
    const size_t n = down.Pull(out.data(), out.size());
    double sum = 0;
    for (size_t i = n / 4; i < n; ++i) sum += static_cast<double>(out[i]) * out[i];
    EXPECT_LT(20 * std::log10(std::sqrt(sum / static_cast<double>(n - n / 4)) / 7071.0), -30.0);
}

}  // namespace
