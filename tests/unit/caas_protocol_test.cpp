// The pieces under the switch engine: SHA-256, the registration digest, the line parser,
// DTMF digits, call IDs, voice.conf and paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "caas/HwConfig.h"
#include "caas/SdkLog.h"
#include "caas/Sha256.h"
#include "caas/SwitchProtocol.h"
#include "caas/VoiceEngine.h"
#include "caas/caas.h"
#include "framework/FilePath.h"
#include "support/ChineseFolder.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace caas;

namespace {

TEST(CaasSha256, KnownVectors) {
    struct Case {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding needs a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Sha256::hex(c.in), c.hex) << c.in.size() << " bytes";

    // Fed in pieces of every size, the same digest.
    std::string msg(200, 'x');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
        Sha256 h;
        for (size_t p = 0; p < msg.size(); p += piece) h.update(msg.data() + p, std::min(piece, msg.size() - p));
        uint8_t d[32];
        h.final(d);
        Sha256 whole;
        whole.update(msg);
        uint8_t w[32];
        whole.final(w);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 32), std::string(reinterpret_cast<char*>(w), 32)) << piece;
    }
}

TEST(CaasSwitchProtocol, DigestCoversNonceAccountAndPassword) {
    // sha256("n1:+86:pw"), as the switch computes it.
    EXPECT_EQ(RegisterDigest("n1", "+86", "pw"), Sha256::hex("n1:+86:pw"));
    EXPECT_NE(RegisterDigest("n1", "+86", "pw"), RegisterDigest("n2", "+86", "pw"));
    EXPECT_EQ(RegisterDigest("n1", "+86", "pw").find("pw"), std::string::npos);
}

TEST(CaasSwitchProtocol, ParsesLines) {
    struct Case {
        std::string line;
        bool ok;
        std::string verb;
        size_t args;
    } cases[] = {
        {"REGISTERED", true, "REGISTERED", 0},
        {"INVITE i1 02188886666", true, "INVITE", 2},
        {"TERMED  o5   busy", true, "TERMED", 2},  // runs of blanks are one separator
        {"", false, "", 0},
        {"   ", false, "", 0},
        {std::string("ALERT\0ING", 9), false, "", 0},
        {"CONNECTED o1\x1b[2J", false, "", 0},
        {"A 1 2 3 4 5 6 7 8 9", false, "", 0},  // too many fields
        {std::string(kMaxLine + 1, 'A'), false, "", 0},
    };
    for (const Case& c : cases) {
        SwitchLine m;
        EXPECT_EQ(ParseSwitchLine(c.line, m), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(m.verb, c.verb);
            EXPECT_EQ(m.args.size(), c.args);
        }
    }
    EXPECT_TRUE(IsToken("+8613800138000"));
    EXPECT_FALSE(IsToken(""));
    EXPECT_FALSE(IsToken("a b"));
    EXPECT_FALSE(IsToken("a\tb"));
    EXPECT_FALSE(IsToken(std::string(kMaxToken + 1, '1')));
}

TEST(CaasSwitchProtocol, CauseWords) {
    EXPECT_EQ(CauseFromWord(""), CAAS_CAUSE_NORMAL);
    EXPECT_EQ(CauseFromWord("busy"), CAAS_CAUSE_BUSY);
    EXPECT_EQ(CauseFromWord("rejected"), CAAS_CAUSE_REJECTED);
    EXPECT_EQ(CauseFromWord("noanswer"), CAAS_CAUSE_NO_ANSWER);
    EXPECT_EQ(CauseFromWord("what"), CAAS_CAUSE_OTHER);
}

TEST(CaasSwitchProtocol, DtmfDigitsComeBackAsCharacters) {
    // The interface carries the character code minus 48 in 8 bits.
    for (char c : std::string("0123456789*#ABCD"))
        EXPECT_EQ(DtmfChar(static_cast<unsigned char>(c - 48)), c) << c;
    EXPECT_EQ(DtmfChar(250), '*');
    EXPECT_EQ(DtmfChar(243), '#');
    for (char c : std::string("abx /\n"))
        EXPECT_EQ(DtmfChar(static_cast<unsigned char>(c - 48)), 0) << static_cast<int>(c);
    EXPECT_EQ(DtmfChar(255), 0);
}

TEST(CaasCallIds, NeverZeroAcrossTheWrap) {
    CallIdAllocator ids;
    EXPECT_EQ(ids.Next(), 1u);
    ids.SetNext(0xFFFFFFFEu);
    EXPECT_EQ(ids.Next(), 0xFFFFFFFEu);
    EXPECT_EQ(ids.Next(), 0xFFFFFFFFu);
    EXPECT_EQ(ids.Next(), 1u);  // 0 skipped
    EXPECT_EQ(ids.Next(), 2u);
}

TEST(CaasHwConfig, ParsesVoiceConf) {
    HwConfig c = HwConfig::Parse(
        "# the switch\n"
        "\n"
        "engine = switch\r\n"
        "  switch_host=10.1.2.3  \n"
        "; another comment\n"
        "switch_port = 5070\n"
        "connect_timeout = 0.5\n"
        "reconnect_interval = 10\n");
    ASSERT_TRUE(c.usable) << c.error;
    EXPECT_EQ(c.engine, "switch");
    EXPECT_EQ(c.switchHost, "10.1.2.3");
    EXPECT_EQ(c.switchPort, 5070);
    EXPECT_EQ(c.connectTimeoutMs, 500);
    EXPECT_EQ(c.reconnectIntervalMs, 10000);
    EXPECT_EQ(c.registerTimeoutMs, 5000);
    EXPECT_EQ(c.unregisterTimeoutMs, 2000);
    EXPECT_EQ(c.keepAliveIntervalMs, 30000);
    EXPECT_EQ(HwConfig::Parse("switch_port = 1\nkeepalive_interval = 0\n").keepAliveIntervalMs, 0);
    EXPECT_EQ(c.registerRetryMaxMs, 30000);
    // The keep-alive's default is the engine's, whichever line names the engine.
    const char sip[] = "sip_registrar = 10.0.0.1\nsip_bind = 10.0.0.5\n";
    EXPECT_EQ(HwConfig::Parse(std::string("engine = sip\n") + sip).keepAliveIntervalMs, 25000);
    EXPECT_EQ(HwConfig::Parse(std::string(sip) + "engine = sip\n").keepAliveIntervalMs, 25000);
    EXPECT_EQ(HwConfig::Parse(std::string("keepalive_interval = 40\nengine = sip\n") + sip).keepAliveIntervalMs, 40000);
    EXPECT_EQ(HwConfig::Parse(std::string("engine = sip\nkeepalive_interval = 0\n") + sip).keepAliveIntervalMs, 0);
    EXPECT_EQ(HwConfig::Parse(std::string("engine = sip\nregister_retry_max = 120\n") + sip).registerRetryMaxMs,
              120000);

    HwConfig d = HwConfig::Parse("switch_port = 1\n");
    EXPECT_TRUE(d.usable);
    EXPECT_EQ(d.switchHost, "127.0.0.1");
}

TEST(CaasHwConfig, UnusableConfigurationsSayWhy) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "no switch_port"},
        {"switch_host = 127.0.0.1\n", "no switch_port"},
        {"switch_port = 0\n", "line 1"},
        {"switch_port = 65536\n", "line 1"},
        {"switch_port = 50x\n", "line 1"},
        {"switch_port = 5070\nengine = voip\n", "line 2"},
        {"switch_port = 5070\nswitch_host = a b\n", "line 2"},
        {"switch_port = 5070\nswitch_host =\n", "line 2"},
        {"switch_port = 5070\nswich_port = 1\n", "unknown key"},
        {"switch_port 5070\n", "key = value"},
        {"switch_port = 5070\nconnect_timeout = -1\n", "line 2"},
        {"switch_port = 5070\nconnect_timeout = nan\n", "line 2"},
        {"switch_port = 5070\nreconnect_interval = 0\n", "line 2"},
        {"switch_port = 5070\nkeepalive_interval = -5\n", "line 2"},
        {"switch_port = 5070\nregister_retry_max = 0\n", "line 2"},
    };
    for (const Case& c : cases) {
        HwConfig h = HwConfig::Parse(c.text);
        EXPECT_FALSE(h.usable) << c.text;
        EXPECT_NE(h.error.find(c.why), std::string::npos) << c.text << " -> " << h.error;
    }
    HwConfig missing = HwConfig::Load("/nonexistent-folder/hwconfig");
    EXPECT_FALSE(missing.usable);
    EXPECT_NE(missing.error.find("voice.conf"), std::string::npos);
}

// Installed in a folder named in Chinese: voice.conf is read there and the play file and the
// recordings' folder, named relative to it, stay UTF-8 paths inside that folder.
TEST(CaasHwConfig, LoadsFromAChineseFolder) {
    dctest::TempDir tmp{"dchw"};
    dctest::ChineseFolder folder{tmp};
    const std::string hw = folder.Utf8Of("hwconfig");
    std::filesystem::create_directories(folder.native / "hwconfig");
    std::FILE* f = DuRezoviz::OpenFile(hw + "/voice.conf", "wb");
    ASSERT_TRUE(f);
    std::fputs("engine = switch\nswitch_host = 127.0.0.1\nswitch_port = 5070\n"
               "play_file = 提示 音.wav\nrecord_dir = 录音\n", f);
    std::fclose(f);
    ASSERT_TRUE(std::filesystem::exists(folder.native / "hwconfig" / "voice.conf"));

    HwConfig h = HwConfig::Load(hw);
    ASSERT_TRUE(h.usable) << h.error;
    EXPECT_EQ(h.switchPort, 5070);
    EXPECT_EQ(h.playFile, JoinPath(hw, "提示 音.wav"));
    EXPECT_EQ(h.recordDir, JoinPath(hw, "录音"));
}

// Over tls the CA file is named relative to the hwconfig folder (here one named in Chinese)
// and must be there: a file that cannot be read makes the configuration unusable and says
// which, rather than leaving the engine with nothing it trusts.
TEST(CaasHwConfig, TlsCaFileBesideTheConfigurationMustBeReadable) {
    dctest::TempDir tmp{"dchwtls"};
    dctest::ChineseFolder folder{tmp};
    const std::string hw = folder.Utf8Of("hwconfig");
    std::filesystem::create_directories(folder.native / "hwconfig");
    auto write = [&](const std::string& name, const char* text) {
        std::FILE* f = DuRezoviz::OpenFile(JoinPath(hw, name), "wb");
        ASSERT_TRUE(f) << name;
        std::fputs(text, f);
        std::fclose(f);
    };
    const char* conf = "engine = sip\nsip_registrar = proxy.example\nsip_transport = tls\ntls_ca_file = 证书.pem\n";
    write("voice.conf", conf);
    HwConfig missing = HwConfig::Load(hw);
    EXPECT_FALSE(missing.usable);
    EXPECT_EQ(missing.error, "tls_ca_file " + JoinPath(hw, "证书.pem") + " cannot be read");

    write("证书.pem", "-----BEGIN CERTIFICATE-----\n");
    HwConfig h = HwConfig::Load(hw);
    ASSERT_TRUE(h.usable) << h.error;
    EXPECT_EQ(h.tlsCaFile, JoinPath(hw, "证书.pem"));
    EXPECT_EQ(h.sipRegistrarPort, 5061);
}

// The SDK's log.txt in such a folder: a new file starts with the UTF-8 BOM on Windows only,
// opening it again appends without a second one, and the file that rotation starts gets it
// too while the rotated one keeps what it had.
TEST(CaasSdkLog, WritesAndRotatesInAChineseFolderWithTheHeaderInNewFilesOnly) {
    dctest::TempDir tmp{"dcsdklog"};
    dctest::ChineseFolder folder{tmp};
    const std::string header = DuRezoviz::kLogFileHeader;
#ifdef _WIN32
    EXPECT_EQ(header, "\xEF\xBB\xBF");
#else
    EXPECT_EQ(header, "");
#endif
    const std::string path = folder.Utf8Of("log.txt");
    auto read = [](const std::string& p) {
        std::string text;
        EXPECT_TRUE(DuRezoviz::ReadWholeFile(p, text)) << p;
        return text;
    };
    {
        SdkLog log;
        ASSERT_TRUE(log.Open(path));
        log.Info("first");
    }
    {
        SdkLog log;
        ASSERT_TRUE(log.Open(path));
        log.Info("second");
    }
    ASSERT_TRUE(std::filesystem::exists(folder.native / "log.txt"));
    std::string text = read(path);
    EXPECT_EQ(text.compare(0, header.size(), header), 0);
    EXPECT_EQ(text.find("\xEF\xBB\xBF", header.size()), std::string::npos);
    EXPECT_NE(text.find(" [I] first\n"), std::string::npos);
    EXPECT_NE(text.find(" [I] second\n"), std::string::npos);

    {
        SdkLog log;
        ASSERT_TRUE(log.Open(path));
        const std::string filler(1000, 'x');
        for (int i = 0; i < 4200; ++i) log.Info(filler);  // past 4 MiB
        log.Info("after rotation");
    }
    ASSERT_TRUE(std::filesystem::exists(folder.native / "log.txt.1"));
    const std::string rotated = read(path + ".1");
    EXPECT_EQ(rotated.compare(0, header.size() + 2, header + "20"), 0) << "the old file keeps its one header";
    EXPECT_NE(rotated.find(" [I] first\n"), std::string::npos);
    text = read(path);
    EXPECT_EQ(text.compare(0, header.size(), header), 0);
    EXPECT_NE(text.find(" [I] after rotation\n"), std::string::npos);
    EXPECT_EQ(text.find(" [I] first\n"), std::string::npos);
}

// What the SDK's log makes of outside text: a Chinese Windows folder reads as it is; what
// could start a line or break the file's UTF-8 does not get through; a cut to the length
// limit never leaves half a character or half an escape.
TEST(CaasSdkLog, PrintableKeepsUtf8AndEscapesWhatCouldForgeALine) {
    const std::string kFffd = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"Chinese folder with backslashes and a blank", "C:\\用户\\张三\\拨号 客户端\\hwconfig", 200,
         "C:\\用户\\张三\\拨号 客户端\\hwconfig"},
        {"CR LF cannot start a line", "x\r\n2026-01-01 00:00:00.000 [E] forged", 200,
         "x\\x0D\\x0A2026-01-01 00:00:00.000 [E] forged"},
        {"other controls and DEL", std::string("a\0b\x1b\x7f", 5), 200, "a\\x00b\\x1B\\x7F"},
        {"malformed bytes", "\xff\xe7\x94", 200, kFffd + kFffd + kFffd},
        {"cut before a character that would pass the limit", "ab用户", 4, "ab..."},
        {"cut after a whole character", "ab用户", 5, "ab用..."},
        {"cut before an escape", "abc\n", 5, "abc..."},
        {"short enough: no cut", "abc\n", 7, "abc\\x0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, SdkLog::Printable(c.in, c.max));
    }
    // The line as written: one line, UTF-8 as it is.
    dctest::TempDir tmp{"dcsdklog"};
    const std::string path = tmp.PathOf("log.txt");
    {
        SdkLog log;
        ASSERT_TRUE(log.Open(path));
        log.Info("configuration folder " + SdkLog::Printable("C:\\用户\\张三\r\nforged"));
    }
    std::string text;
    ASSERT_TRUE(DuRezoviz::ReadWholeFile(path, text));
    EXPECT_NE(text.find(" [I] configuration folder C:\\用户\\张三\\x0D\\x0Aforged\n"), std::string::npos) << text;
}

// log.txt keeps the main log's clock (local time with its offset, here eight hours east)
// and, on a disk that fills up, loses no line silently and leaves none cut: the lines that
// failed (whole, or taken only in part) are counted and the next line written says so.
TEST(CaasSdkLog, LocalTimeWithOffsetAndLostLinesCountedNeverCut) {
    dctest::ScopedTimeZone tz(dctest::kShanghai);
    const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\+08:00 \[[IE]\] .*$)");
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "short write" : "write fails");
        dctest::TempDir tmp{"dcsdklog"};
        const std::string path = tmp.PathOf("log.txt");
        bool full = false;
        SdkLog log;
        log.SetWritePortForTest([&](int fd, const char* p, size_t n) -> long {
            if (full && !partial) {
                errno = ENOSPC;
                return -1;
            }
            const size_t take = full ? n / 2 : n;
#ifdef _WIN32
            return _write(fd, p, static_cast<unsigned>(take));
#else
            return static_cast<long>(::write(fd, p, take));
#endif
        });
        ASSERT_TRUE(log.Open(path));
        log.Info("before");
        full = true;
        for (int i = 0; i < 7; ++i) log.Info("lost " + std::to_string(i));
        full = false;
        log.Info("after");
        log.Close();
        std::string text;
        ASSERT_TRUE(DuRezoviz::ReadWholeFile(path, text));
        text = text.substr(DuRezoviz::kLogFileHeaderSize);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::istringstream in(text);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(std::regex_match(line, layout)) << line;
            lines.push_back(line.substr(line.find(" [")));
        }
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_EQ(lines[0], " [I] before");
        EXPECT_EQ(lines[1].rfind(" [E] 7 log line(s) lost: the log file could not be written (", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], " [I] after");
    }
}

TEST(CaasHwConfig, Paths) {
    EXPECT_EQ(ParentDir("C:\\app\\hwconfig"), "C:\\app\\");
    EXPECT_EQ(ParentDir("/opt/app/hwconfig"), "/opt/app/");
    EXPECT_EQ(ParentDir("/opt/app/hwconfig/"), "/opt/app/");
    EXPECT_EQ(ParentDir("hwconfig"), "");
    EXPECT_EQ(JoinPath("a/", "voice.conf"), "a/voice.conf");
    EXPECT_EQ(JoinPath("a\\", "voice.conf"), "a\\voice.conf");
    EXPECT_EQ(JoinPath("", "voice.conf"), "voice.conf");
    EXPECT_TRUE(IsAbsolutePath("/var/log.txt"));
    EXPECT_TRUE(IsAbsolutePath("C:\\log.txt"));
    EXPECT_TRUE(IsAbsolutePath("\\\\server\\share"));
    EXPECT_FALSE(IsAbsolutePath("log.txt"));
    EXPECT_FALSE(IsAbsolutePath("logs/log.txt"));
}

}  // namespace
