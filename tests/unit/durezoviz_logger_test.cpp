// CQvLogger: lines in the file and to observers, configuration keys, bad lines, rotation.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "durezoviz/Logger.h"
#include "framework/FilePath.h"
#include "framework/LogFile.h"
#include "support/ChineseFolder.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace DuRezoviz;
namespace fs = std::filesystem;

namespace {

// What each new log file starts with: a UTF-8 byte-order mark on Windows, nothing elsewhere.
#ifdef _WIN32
const std::string kHeader = "\xEF\xBB\xBF";
#else
const std::string kHeader;
#endif

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.Path();
        observerId = CQvLogger::addObserver([this](CQvLogger::Level l, const std::string& t) {
            std::lock_guard<std::mutex> g(m);
            lines.emplace_back(l, t);
        });
    }
    void TearDown() override {
        CQvLogger::removeObserver(observerId);
        CQvLogger::shutdown();
    }
    std::string writeConfig(const std::string& text) {
        const fs::path p = dir / "ZURaziRorodiLogger.config";
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string logPath() const { return (dir / "t.log").string(); }
    static std::string readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int errorsContaining(const std::string& needle) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const auto& l : lines)
            if (l.first == CQvLogger::LevelError && l.second.find(needle) != std::string::npos) ++n;
        return n;
    }
    static int count(const std::string& hay, const std::string& needle) {
        int n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }

    dctest::TempDir tmp{"dclog"};
    fs::path dir;
    int observerId = 0;
    std::mutex m;
    std::vector<std::pair<CQvLogger::Level, std::string>> lines;
};

TEST_F(LoggerTest, WritesLinesWithLevelThreadAndUtf8Text) {
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("# test\nfile = " + logPath() + "\nlevel = info\n")));
    EXPECT_EQ(CQvLogger::currentFile(), logPath());
    const std::string chinese = "[CNginxCommModule] \xE7\x99\xBB\xE5\xBD\x95\xE6\x88\x90\xE5\x8A\x9F";  // 登录成功
    CQvLogger::Info(chinese, 0, -1);
    CQvLogger::Error("[CNginxCommModule] boom 42", 0, -1);
    const std::string text = readFile(logPath());  // flushed per line: readable at once
    EXPECT_NE(text.find("[info] "), std::string::npos) << text;
    EXPECT_NE(text.find(chinese), std::string::npos) << text;
    EXPECT_NE(text.find("[error] "), std::string::npos) << text;
    EXPECT_NE(text.find("boom 42"), std::string::npos) << text;
    // The file's header, then "YYYY-MM-DD HH:MM:SS" at the start of the line.
    ASSERT_GE(text.size(), kHeader.size() + 20u);
    EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(text[kHeader.size() + 4], '-');
    EXPECT_EQ(text[kHeader.size() + 10], ' ');
    EXPECT_EQ(text[kHeader.size() + 13], ':');
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, CQvLogger::LevelInfo);
    EXPECT_EQ(lines[0].second, chinese);
    EXPECT_EQ(lines[1].first, CQvLogger::LevelError);
}

TEST_F(LoggerTest, BadLinesAreReportedOnceAndGoodKeysStillApply) {
    const std::string cfg = "file = " + logPath() +
                            "\n"
                            "colour = blue\n"
                            "level = loud\n"
                            "size = 12x\n"
                            "just some words\n"
                            "  # indented comment\n"
                            "\n"
                            "count = 3\n";
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig(cfg)));
    CQvLogger::Info("after config");
    CQvLogger::Info("after config again");
    struct Case { const char* needle; } cases[] = {{"\"colour\""}, {"\"loud\""}, {"\"12x\""}, {"line 5"}};
    const std::string text = readFile(logPath());
    for (const auto& c : cases) {
        EXPECT_EQ(errorsContaining(c.needle), 1) << c.needle;
        EXPECT_EQ(count(text, c.needle), 1) << c.needle << "\n" << text;
    }
    EXPECT_EQ(errorsContaining("line 6"), 0);
    EXPECT_EQ(errorsContaining("line 8"), 0) << "count = 3 is valid";
    EXPECT_EQ(CQvLogger::currentFile(), logPath());
}

TEST_F(LoggerTest, LevelErrorKeepsOnlyErrorLines) {
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\nlevel = ERROR\n")));
    CQvLogger::Info("quiet info");
    CQvLogger::Error("loud error");
    const std::string text = readFile(logPath());
    EXPECT_EQ(text.find("quiet info"), std::string::npos);
    EXPECT_NE(text.find("loud error"), std::string::npos);
}

TEST_F(LoggerTest, MissingConfigMeansDefaults) {
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    const bool ok = CQvLogger::configLogger((dir / "absent.config").string());
    CQvLogger::Info("default line");
    CQvLogger::shutdown();
    fs::current_path(old);
    ASSERT_TRUE(ok);
    const std::string text = readFile(dir / "log" / "ZURaziRorodi.log");
    EXPECT_NE(text.find("default line"), std::string::npos);
    EXPECT_EQ(errorsContaining("[CQvLogger]"), 0);
}

TEST_F(LoggerTest, RotatesAtSizeKeepingCountFiles) {
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\nsize = 2K\ncount = 2\n")));
    const std::string filler(100, 'x');
    for (int i = 0; i < 200; ++i) CQvLogger::Info(filler);
    CQvLogger::shutdown();
    EXPECT_TRUE(fs::exists(dir / "t.log"));
    EXPECT_TRUE(fs::exists(dir / "t.1.log"));
    EXPECT_TRUE(fs::exists(dir / "t.2.log"));
    EXPECT_FALSE(fs::exists(dir / "t.3.log"));
    EXPECT_LE(fs::file_size(dir / "t.1.log"), 2048u);
}

// A file takes whole lines up to `size` bytes, its header included, also a file that
// rotation starts: with lines of exactly 256 bytes and size = 2K each full file holds 8
// lines natively and 7 after the Windows byte-order mark (8 would make 2051 bytes).
TEST_F(LoggerTest, AFileHoldsTheWholeLinesThatFitWithItsHeader) {
    // The length of a line around its text ("YYYY-MM-DD ... [info] [thread] text\n").
    const fs::path probe = dir / "probe.log";
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + probe.string() + "\n")));
    CQvLogger::Info("p");
    const size_t around = readFile(probe).size() - kHeader.size() - 1;
    constexpr size_t kLine = 256;
    ASSERT_LT(around, kLine);

    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\nsize = 2K\ncount = 3\n")));
    const std::string text(kLine - around, 'y');
    constexpr size_t kLines = 20;
    for (size_t i = 0; i < kLines; ++i) CQvLogger::Info(text);
    CQvLogger::shutdown();
    const size_t perFile = (2048 - kHeader.size()) / kLine;
    EXPECT_EQ(perFile, kHeader.empty() ? 8u : 7u);
    struct Case { const char* name; size_t lines; } cases[] = {
        {"t.2.log", perFile}, {"t.1.log", perFile}, {"t.log", kLines - 2 * perFile}};
    for (const Case& c : cases) {
        const std::string content = readFile(dir / c.name);
        EXPECT_EQ(content.size(), kHeader.size() + c.lines * kLine) << c.name;
        EXPECT_EQ(content.compare(0, kHeader.size(), kHeader), 0) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "t.3.log"));
}

// Installed in a folder named in Chinese with a blank: the configuration is read there, the
// log folder (named in Chinese too) is made, the files rotate under their real names, and
// each new file starts with the UTF-8 BOM on Windows only. Reopening appends without a
// second one.
TEST_F(LoggerTest, WritesAndRotatesInAChineseFolder) {
    dctest::ChineseFolder folder{tmp};
    const std::string& header = kHeader;
    const std::string config = folder.Utf8Of("ZURaziRorodiLogger.config");
    std::FILE* f = OpenFile(config, "wb");
    ASSERT_NE(f, nullptr);
    const std::string file = folder.Utf8Of("日志/客户端.log");
    std::fputs(("file = " + file + "\nsize = 2K\ncount = 2\n").c_str(), f);
    std::fclose(f);

    ASSERT_TRUE(CQvLogger::configLogger(config));
    EXPECT_EQ(CQvLogger::currentFile(), file) << "the configuration was not read";
    CQvLogger::Info("登录成功");
    CQvLogger::shutdown();
    ASSERT_TRUE(CQvLogger::configLogger(config));  // appends to the file it finds
    CQvLogger::Info("第二次打开");
    CQvLogger::shutdown();
    const fs::path logs = folder.native / DC_NATIVE_NAME("日志");
    const fs::path current = logs / DC_NATIVE_NAME("客户端.log");
    std::string text = readFile(current);
    EXPECT_EQ(text.compare(0, header.size() + 2, header + "20"), 0) << text.substr(0, 8);
    EXPECT_EQ(count(text, "\xEF\xBB\xBF"), header.empty() ? 0 : 1);
    EXPECT_NE(text.find("[info] "), std::string::npos);
    EXPECT_NE(text.find("登录成功"), std::string::npos);
    EXPECT_NE(text.find("第二次打开"), std::string::npos);

    ASSERT_TRUE(CQvLogger::configLogger(config));
    const std::string filler = "通话 " + std::string(100, 'x');
    for (int i = 0; i < 200; ++i) CQvLogger::Info(filler + std::to_string(i));
    CQvLogger::shutdown();
    EXPECT_TRUE(fs::exists(logs / DC_NATIVE_NAME("客户端.1.log")));
    EXPECT_TRUE(fs::exists(logs / DC_NATIVE_NAME("客户端.2.log")));
    EXPECT_FALSE(fs::exists(logs / DC_NATIVE_NAME("客户端.3.log")));
    for (const fs::path& p : {current, logs / DC_NATIVE_NAME("客户端.1.log"), logs / DC_NATIVE_NAME("客户端.2.log")}) {
        text = readFile(p);
        EXPECT_LE(text.size(), 2048u);
        EXPECT_EQ(text.compare(0, header.size() + 2, header + "20"), 0) << text.substr(0, 8);
        EXPECT_EQ(count(text, "\xEF\xBB\xBF"), header.empty() ? 0 : 1);
    }
    EXPECT_NE(readFile(current).find(filler + "199"), std::string::npos);
}

// A hold keeps its thread's lines until it ends, then writes them in order; holds nest;
// another thread's lines are not held.
TEST_F(LoggerTest, AHoldWritesItsThreadsLinesWhenItEnds) {
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\n")));
    auto texts = [&] {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.second);
        return out;
    };
    {
        CQvLogHold outer;
        CQvLogger::Info("a");
        {
            CQvLogHold inner;
            CQvLogger::Error("b");
        }
        std::thread([] { CQvLogger::Info("other thread"); }).join();
        EXPECT_EQ(texts(), std::vector<std::string>{"other thread"});
        CQvLogger::Warn("c");
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"other thread", "a", "b", "c"}));
    const std::string text = readFile(logPath());
    EXPECT_LT(text.find("other thread"), text.find("] a")) << text;
    EXPECT_LT(text.find("] a"), text.find("[error] [")) << text;
}

TEST_F(LoggerTest, RemovedObserverIsNotCalledAgain) {
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\n")));
    int calls = 0;
    const int id = CQvLogger::addObserver([&](CQvLogger::Level, const std::string&) { ++calls; });
    CQvLogger::Info("one");
    CQvLogger::removeObserver(id);
    CQvLogger::Info("two");
    EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

// Every line of a log text: whole (ends with its line break) and in the line's layout.
void ExpectWholeLines(const std::string& text, const std::string& header) {
    ASSERT_EQ(text.compare(0, header.size(), header), 0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d \[(info|error|warning)\] \[\d+\] .*$)");
    std::istringstream in(text.substr(header.size()));
    std::string line;
    while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, layout)) << "a cut or foreign line: " << line;
}

}  // namespace

// The local time with its offset from UTC, under a zone eight hours east (the time zone of
// the agents' PCs); the voice SDK's log has the same clock (caas_protocol_test).
TEST_F(LoggerTest, LinesCarryLocalTimeWithItsOffset) {
    dctest::ScopedTimeZone tz(dctest::kShanghai);
    ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\n")));
    const std::string before = LogStamp(std::chrono::system_clock::now(), 6);
    CQvLogger::Info("stamped");
    const std::string after = LogStamp(std::chrono::system_clock::now(), 6);
    CQvLogger::shutdown();
    const std::string text = readFile(logPath()).substr(kHeader.size());
    ExpectWholeLines(kHeader + text, kHeader);
    const std::string stamp = text.substr(0, text.find(' ', 11));
    EXPECT_EQ(stamp.substr(26), "+08:00") << text;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

// A disk that fills up: lines that cannot be written (the write fails, or takes only part
// of the line) are counted, none is left cut, and the next line written is preceded by an
// Error line with the count.
TEST_F(LoggerTest, LostLinesAreCountedAndToldNoLineIsCut) {
    const struct {
        const char* name;
        bool partial;
    } cases[] = {{"write fails", false}, {"short write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logPath());
        bool full = false;
        CQvLogger::setWritePortForTest([&](int fd, const char* p, size_t n) -> long {
            if (full && !c.partial) {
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
        ASSERT_TRUE(CQvLogger::configLogger(writeConfig("file = " + logPath() + "\n")));
        CQvLogger::Info("before the disk filled up");
        full = true;
        for (int i = 0; i < 12; ++i) CQvLogger::Info("lost line " + std::to_string(i));
        full = false;
        CQvLogger::Info("after it");
        CQvLogger::shutdown();
        CQvLogger::setWritePortForTest(nullptr);
        const std::string text = readFile(logPath());
        ExpectWholeLines(text, kHeader);
        EXPECT_EQ(text.find("lost line"), std::string::npos) << text;
        const size_t notice = text.find("[error] ");
        ASSERT_NE(notice, std::string::npos) << text;
        const size_t lineEnd = text.find('\n', notice);
        EXPECT_NE(text.find("[CQvLogger] 12 log line(s) lost", notice), std::string::npos) << text;
        EXPECT_LT(text.find("[CQvLogger] 12 log line(s) lost", notice), lineEnd) << text;
        EXPECT_EQ(text.find("after it"), text.find("] after it", lineEnd) + 2) << text;
        EXPECT_EQ(count(text, "\n"), 3) << text;
    }
}
