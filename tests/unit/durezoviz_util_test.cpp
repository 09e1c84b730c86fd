// The random generator, GenerateUUID, GetExeDirPath and CQvTime.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "framework/QvTime.h"
#include "framework/Random.h"
#include "durezoviz/Util.h"

using namespace DuRezoviz;

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// RFC 8439, 2.3.2: key 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, counter 1.
TEST(RandomTest, ChaCha20BlockMatchesTheStandardVector) {
    uint32_t key[8];
    // Packs the bytes 00..1f into little-endian words, as the cipher reads its key: i = 0 gives
    // 0x03020100 and i = 7 gives 0x1f1e1d1c.
    for (uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
    // The nonce bytes read as little-endian words too, so 00 00 00 09 becomes 0x09000000.
    const uint32_t nonce[3] = {0x09000000, 0x4a000000, 0};
    uint8_t out[64];
    ChaCha20Block(key, 1, nonce, out);
    static const char want[] =
        "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e";
    std::string got;
    for (uint8_t b : out) {
        // Two digits and the terminating NUL.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        got += hex;
    }
    EXPECT_EQ(got, want);
}

// A seed source for the generator under test: counts its calls, fails on demand.
struct Seeds {
    // Static because the generator is handed Fill as a plain function with no context. The state
    // therefore outlives each test, so a test sets what it depends on and puts back what it
    // changed.
    static int calls;
    static bool fail;
    static uint8_t value;
    static bool Fill(void* p, size_t n) {
        ++calls;
        if (fail) return false;
        // One repeated byte makes the whole seed depend on value alone, which lets a test replay a
        // stream.
        std::memset(p, value, n);
        return true;
    }
};
int Seeds::calls = 0;
bool Seeds::fail = false;
uint8_t Seeds::value = 1;

TEST(RandomTest, SeededOnceThenReseededAfterItsShareOfOutput) {
    Seeds::calls = 0;
    Seeds::fail = true;
    ChaChaRandom random(Seeds::Fill);
    uint8_t buf[40];
    // A marker pattern: finding it intact after the failed call shows the buffer was not written.
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_FALSE(random.Fill(buf, sizeof buf));  // no seed: nothing handed out
    EXPECT_EQ(buf[0], 0xee);
    Seeds::fail = false;
    ASSERT_TRUE(random.Fill(buf, sizeof buf));
    // A snapshot, since the failed attempt above was counted as well; later checks compare against
    // it instead of a fixed number.
    const int seeded = Seeds::calls;
    // Output within the reseed interval needs no seed; neither chunks nor refills repeat.
    std::set<std::string> chunks;
    // Eight fills of 64 KiB draw 512 KiB, cut into 32768 chunks of 16 bytes. A chance repeat among
    // 128-bit values is negligible, so a duplicate means reused keystream. The unchanged call
    // count below also needs kReseedBytes to be larger than this total.
    std::vector<uint8_t> big(64 * 1024);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(random.Fill(big.data(), big.size()));
        for (size_t k = 0; k + 16 <= big.size(); k += 16)
            ASSERT_TRUE(chunks.insert(std::string(reinterpret_cast<char*>(&big[k]), 16)).second);
    }
    EXPECT_EQ(Seeds::calls, seeded);
    // Past the interval, fresh seed bytes are asked for; when they do not come, the
    // generator goes on with what it has.
    Seeds::fail = true;
    // Draws at least one full interval on top of what was already taken, so the limit is crossed
    // whatever its value.
    for (uint64_t n = 0; n < ChaChaRandom::kReseedBytes; n += big.size()) ASSERT_TRUE(random.Fill(big.data(), big.size()));
    EXPECT_GT(Seeds::calls, seeded);
    Seeds::fail = false;
}

TEST(RandomTest, TheSameSeedGivesTheSameStreamAnotherSeedAnother) {
    // Draws 1000 bytes in two requests, split at first: draw(1, 1) asks for 1 and then 999. The
    // splits fall at different places within the 64-byte blocks, so leftover bytes must carry over
    // between calls.
    auto draw = [](uint8_t seed, size_t first) {
        Seeds::fail = false;
        Seeds::value = seed;
        ChaChaRandom random(Seeds::Fill);
        std::vector<uint8_t> out(1000);
        // However the output is asked for, the stream is the same.
        EXPECT_TRUE(random.Fill(out.data(), first));
        EXPECT_TRUE(random.Fill(out.data() + first, out.size() - first));
        return out;
    };
    EXPECT_EQ(draw(1, 1), draw(1, 999));
    EXPECT_EQ(draw(1, 500), draw(1, 7));
    EXPECT_NE(draw(1, 500), draw(2, 500));
    Seeds::value = 1;
}

TEST(UuidTest, FormatIsVersion4LowerCase) {
    for (int i = 0; i < 200; ++i) {
        const std::string u = GenerateUUID();
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k = 0; k < u.size(); ++k) {
            // The 8-4-4-4-12 grouping puts the dashes at these indexes.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(u[k], '-') << u;
            } else {
                ASSERT_TRUE(isLowerHex(u[k])) << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;
        // Index 19 holds the variant: its top two bits are 10, which leaves only 8, 9, a or b.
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
    // Opening the running test's own binary proves the directory is the right one, so the name
    // above must match the built program.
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
    // Equal readings are allowed, as both calls may fall within one clock tick.
    EXPECT_LE(a, b);

    // 1500 ms shows that toSeconds drops the fraction. The 2^40 s row gives about 1.1e18
    // microseconds, which fits in 64 bits but would expose any 32-bit step.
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
