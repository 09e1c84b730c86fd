// The sound card endpoint on the real PortAudio and ALSA, with an ALSA configuration of the
// test's own (ALSA_CONFIG_PATH): two devices of ALSA's file plugin over its null device, one
// that records from a file of ours and one that plays into a file. No sound card is needed.
// The null device keeps no time, so the stream threads run as fast as they can: the test
// looks for our samples in what was played and for the file's in what the call sent, not
// at their pace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "caas/SdkLog.h"
#include "caas/sip/AudioDevice.h"

using namespace caas::media;

namespace {

std::string pcm16(int16_t v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>((v >> 8) & 0xff);
    }
    return s;
}

TEST(CaasAlsaDevices, NamedFileDevicesRecordAndPlayThroughPortAudio) {
    dctest::TempDir dir("caas-alsa");
    const std::string in = dir.Write("in.raw", pcm16(777, 8000 * 20));
    const std::string out = dir.PathOf("out.raw");
    const std::string conf = dir.Write(
        "asound.conf",
        "pcm.dialtest_null { type null }\n"
        // PortAudio 19.6 asserts when every device of the list opens and none is called
        // default (pa_linux_alsa.c, BuildDeviceList): a system always has one.
        "pcm.default { type plug slave.pcm \"dialtest_null\" }\n"
        "pcm.dialtest_in { type file slave.pcm \"dialtest_null\" file \"/dev/null\" infile \"" + in +
            "\" format \"raw\" }\n"
        "pcm.dialtest_out { type file slave.pcm \"dialtest_null\" file \"" + out + "\" format \"raw\" }\n");
    ASSERT_EQ(setenv("ALSA_CONFIG_PATH", conf.c_str(), 1), 0);

    caas::SdkLog log;
    ASSERT_TRUE(log.Open(dir.PathOf("log.txt")));
    AudioConfig cfg;
    cfg.mode = "device";
    cfg.inDevice = "dialtest_in";
    cfg.outDevice = "DIALTEST_OUT";
    {
        auto sys = PortAudioSystem();
        LogSoundDevices(cfg, log, *sys);
    }
    const std::string listing = dir.Read("log.txt");
    EXPECT_NE(listing.find("sound devices: input: "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"dialtest_in\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"dialtest_out\""), std::string::npos) << listing;
    EXPECT_EQ(listing.find("[E]"), std::string::npos) << listing;

    bool heardTheFile = false;
    {
        auto ep = OpenDeviceAudio(nullptr, cfg, log, PortAudioSystem());
        std::vector<int16_t> said(kFrame, 1234);
        for (int t = 0; t < 50 && !heardTheFile; ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int16_t frame[kFrame];
            ep->Capture(frame);
            for (int16_t v : frame) heardTheFile = heardTheFile || v == 777;
            ep->Playback(said.data());
        }
        for (int t = 0; t < 10; ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ep->Playback(said.data());
        }
    }
    const std::string text = dir.Read("log.txt");
    EXPECT_EQ(text.find("[E]"), std::string::npos) << text;
    EXPECT_TRUE(heardTheFile) << "the call never sent the input file's samples";
    const std::string played = dir.Read("out.raw");
    EXPECT_NE(played.find(pcm16(1234, 4)), std::string::npos) << played.size() << " bytes played, none of ours";
}

}  // namespace
