// GenerateUUID, GetExeDirPath and CQvTime.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "framework/QvTime.h"
#include "durezoviz/Util.h"

using namespace DuRezoviz;

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidTest, FormatIsVersion4LowerCase) {
    for (int i = 0; i < 200; ++i) {
        const std::string u = GenerateUUID();
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(u[k], '-') << u;
            } else {
                ASSERT_TRUE(isLowerHex(u[k])) << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    }
}

TEST(UuidTest, Unique) {
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(seen.insert(GenerateUUID()).second);
}

TEST(ExeDirTest, EndsWithSeparatorAndHoldsThisProgram) {
    std::string dir;
    ASSERT_TRUE(GetExeDirPath(dir));
#ifdef _WIN32
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '\\');
    const std::string self = dir + "durezoviz_util_test.exe";
#else
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    const std::string self = dir + "durezoviz_util_test";
#endif
    FILE* f = std::fopen(self.c_str(), "rb");
    EXPECT_NE(f, nullptr) << self;
    if (f) std::fclose(f);
}

TEST(QvTimeTest, ClocksAndUnits) {
    const int64_t wall = CQvTime::now().toSeconds();
    const int64_t unix = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(std::llabs(wall - unix), 5);  // Unix seconds, not some other epoch

    const CQvTime a = CQvTime::monotonic();
    const CQvTime b = CQvTime::monotonic();
    EXPECT_LE(a, b);

    struct Case { CQvTime t; int64_t us; int64_t s; } cases[] = {
        {CQvTime(), 0, 0},
        {CQvTime::seconds(3), 3000000, 3},
        {CQvTime::milliSeconds(1500), 1500000, 1},
        {CQvTime::seconds(-2), -2000000, -2},
        {CQvTime::seconds(int64_t(1) << 40), (int64_t(1) << 40) * 1000000, int64_t(1) << 40},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.t.toMicroSeconds(), c.us);
        EXPECT_EQ(c.t.toSeconds(), c.s);
    }
    EXPECT_TRUE(CQvTime().isZero());
}

}  // namespace
