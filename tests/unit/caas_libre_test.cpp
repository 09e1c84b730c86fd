// Our changes to libre, the SIP stack under the SIP engine: its timers follow the monotonic
// clock (a step of the wall clock must not stall RTP, retransmissions or re-registration),
// and its random numbers (Call-ID, tags, CSeq, SSRC) come from the operating system; a
// SIP stack can refuse a stream connection by its peer's address as it is accepted.
#include <re.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "support/Net.h"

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

// Runs the calling thread's libre loop for ms.
void RunLoop(uint64_t ms) {
    tmr t;
    tmr_init(&t);
    tmr_start(&t, ms, [](void*) { re_cancel(); }, nullptr);
    (void)re_main(nullptr);
    tmr_cancel(&t);
}

TEST(CaasLibre, SipAcceptFilterClosesRefusedConnectionsAtOnce) {
    // A connection the filter refuses is closed as it is accepted (its peer reads the end of
    // the stream); one it accepts stays open. The filter sees the peer's address.
    ASSERT_EQ(0, libre_init());
    struct Filter {
        bool accept = false;
        int asked = 0;
        std::string peer;
    } filter;
    struct sip* stack = nullptr;
    ASSERT_EQ(0, sip_alloc(&stack, nullptr, 8, 8, 8, "test", nullptr, nullptr));
    sa laddr;
    ASSERT_EQ(0, sa_set_str(&laddr, "127.0.0.1", 0));
    ASSERT_EQ(0, sip_transp_add(stack, SIP_TRANSP_TCP, &laddr));
    ASSERT_EQ(0, sip_transp_laddr(stack, &laddr, SIP_TRANSP_TCP, nullptr));
    sip_set_accept_filter(
        stack,
        [](const sa* peer, void* arg) {
            auto* f = static_cast<Filter*>(arg);
            char text[64] = "";
            (void)re_snprintf(text, sizeof text, "%j", peer);
            f->peer = text;
            ++f->asked;
            return f->accept;
        },
        &filter);
    char byte = 0;
    dctest::Sock refused = dctest::ConnectLoopback(sa_port(&laddr), 2000);
    ASSERT_NE(dctest::kNoSock, refused);
    RunLoop(200);
    EXPECT_EQ(1, filter.asked);
    EXPECT_EQ("127.0.0.1", filter.peer);
    EXPECT_EQ(0, dctest::RecvSome(refused, &byte, 1, dctest::DeadlineIn(2000)));
    filter.accept = true;
    dctest::Sock accepted = dctest::ConnectLoopback(sa_port(&laddr), 2000);
    ASSERT_NE(dctest::kNoSock, accepted);
    RunLoop(200);
    EXPECT_EQ(2, filter.asked);
    EXPECT_EQ(-1, dctest::RecvSome(accepted, &byte, 1, dctest::DeadlineIn(100)));  // open, nothing sent
    dctest::CloseSock(refused);
    dctest::CloseSock(accepted);
    sip_close(stack, true);
    mem_deref(stack);
    libre_close();
}

}  // namespace
