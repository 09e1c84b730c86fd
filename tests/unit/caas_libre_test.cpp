// Our changes to libre, the SIP stack under the SIP engine: its timers follow the monotonic
// clock (a step of the wall clock must not stall RTP, retransmissions or re-registration),
// and its random numbers (Call-ID, tags, CSeq, SSRC) come from the operating system.
#include <re.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

namespace {

TEST(CaasLibre, TimersFollowTheMonotonicClock) {
    // The timers' clock counts from the same origin as the steady clock (the machine's
    // start), never from 1970: the wall clock would put it about 1.8e12 ms ahead.
    using namespace std::chrono;
    const uint64_t before = static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    const uint64_t jiffies = tmr_jiffies();
    const uint64_t after = static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    EXPECT_GE(jiffies + 2, before);
    EXPECT_LE(jiffies, after + 2);
}

TEST(CaasLibre, RandomNumbersDoNotFollowTheCLibrarysGenerator) {
    // Built without OpenSSL, libre used rand() seeded with the time: two clients started in
    // the same millisecond drew the same Call-IDs and tags. Reseeding rand() must not make
    // libre's numbers repeat.
    ASSERT_EQ(0, libre_init());
    std::srand(42);
    const uint64_t first = rand_u64();
    std::srand(42);
    const uint64_t second = rand_u64();
    EXPECT_NE(first, second);
    char a[17], b[17];
    std::srand(7);
    rand_str(a, sizeof a);
    std::srand(7);
    rand_str(b, sizeof b);
    EXPECT_STRNE(a, b);
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(rand_u32());
    EXPECT_GT(seen.size(), 990u);
    libre_close();
}

}  // namespace
