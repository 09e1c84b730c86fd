// LogFile and LogStamp: the one clock of both logs, whole lines only, lost lines counted and
// told by the next line written.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "framework/LogFile.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

using namespace DuRezoviz;

namespace {

std::chrono::system_clock::time_point At(int64_t unixSeconds, int64_t micros) {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(unixSeconds * 1000000 + micros));
}

// 2026-12-18 02:40:01.123456 UTC is 10:40:01 in Shanghai, 23:10:01 the day before at -03:30.
TEST(LogStamp, LocalTimeWithItsOffsetFromUtc) {
    const int64_t t = 1797561601;  // 2026-12-18 02:40:01 UTC
    const struct {
        const char* tz;
        int digits;
        const char* out;
    } cases[] = {
        {dctest::kShanghai, 3, "2026-12-18 10:40:01.123+08:00"},
        {dctest::kShanghai, 6, "2026-12-18 10:40:01.123456+08:00"},
        {"UTC0", 3, "2026-12-18 02:40:01.123+00:00"},
        {"NST+3:30", 3, "2026-12-17 23:10:01.123-03:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        dctest::ScopedTimeZone tz(c.tz);
        EXPECT_EQ(LogStamp(At(t, 123456), c.digits), c.out);
    }
}

// A disk that fills up: whole failures and a write cut short by the disk. Lines before and
// after are whole, each failed line counted, and the first line written afterwards is
// preceded by the count and the reason, in the same write.
TEST(LogFile, LostLinesAreCountedAndToldByTheNextLineNeverCut) {
    enum class Fail { None, Whole, Short };
    const struct {
        const char* name;
        Fail fail;
    } cases[] = {{"write fails", Fail::Whole}, {"short write", Fail::Short}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dctest::TempDir tmp{"dclogfile"};
        const std::string path = tmp.PathOf("sub/x.log");  // the folder is made
        Fail mode = Fail::None;
        int calls = 0;
        LogFile f;
        f.SetWritePort([&](int fd, const char* p, size_t n) -> long {
            ++calls;
            if (mode == Fail::Whole) {
                errno = ENOSPC;
                return -1;
            }
            if (mode == Fail::Short) {  // the disk takes half of it
                const size_t half = n / 2;
                return static_cast<long>(
#ifdef _WIN32
                    _write(fd, p, static_cast<unsigned>(half))
#else
                    ::write(fd, p, half)
#endif
                );
            }
#ifdef _WIN32
            return _write(fd, p, static_cast<unsigned>(n));
#else
            return static_cast<long>(::write(fd, p, n));
#endif
        });
        std::string error;
        ASSERT_TRUE(f.Open(path, error)) << error;
        auto notice = [](uint64_t lost, const std::string& why) {
            return "LOST " + std::to_string(lost) + " (" + why + ")\n";
        };
        EXPECT_TRUE(f.Append("one\n", notice));
        mode = c.fail;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.Append("a line that does not fit " + std::to_string(i) + "\n", notice));
        EXPECT_EQ(f.Lost(), 3u);
        mode = Fail::None;
        const int before = calls;
        EXPECT_TRUE(f.Append("two\n", notice));
        EXPECT_EQ(calls, before + 1) << "the notice and the line go in one write";
        EXPECT_EQ(f.Lost(), 0u);
        EXPECT_TRUE(f.Append("three\n", notice));
        f.Close();
        const std::string expected = std::string(kLogFileHeader) + "one\nLOST 3 (" +
                                     std::generic_category().message(ENOSPC) + ")\ntwo\nthree\n";
        EXPECT_EQ(tmp.Read("sub/x.log"), expected);
    }
}

// A file that cannot be opened loses its lines until it can; then the count is told.
TEST(LogFile, AFileThatCannotBeOpenedIsTriedAgainAtTheNextLine) {
    dctest::TempDir tmp{"dclogfile"};
    tmp.Write("blocked", "a file where the folder should be");
    const std::string path = tmp.PathOf("blocked/x.log");
    LogFile f;
    std::string error;
    EXPECT_FALSE(f.Open(path, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    auto notice = [](uint64_t lost, const std::string&) { return "LOST " + std::to_string(lost) + "\n"; };
    EXPECT_FALSE(f.Append("a\n", notice));
    EXPECT_FALSE(f.Append("b\n", notice));
    tmp.Remove("blocked");
    EXPECT_TRUE(f.Append("c\n", notice));
    f.Close();
    EXPECT_EQ(tmp.Read("blocked/x.log"), std::string(kLogFileHeader) + "LOST 2\nc\n");
}

}  // namespace
