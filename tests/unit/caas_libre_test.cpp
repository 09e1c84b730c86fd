// Our changes to libre, the SIP stack under the SIP engine: its timers follow the monotonic
// clock (a step of the wall clock must not stall RTP, retransmissions or re-registration),
// and its random numbers (Call-ID, tags, CSeq, SSRC) come from the operating system; a
// SIP stack can refuse a stream connection by its peer's address as it is accepted; its
// digest answers SHA-256 challenges (preferred over MD5) as well as MD5 ones.
#include <re.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "caas/Sha256.h"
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

// libre's own (src/sip/sip.h, not installed): the Authorization headers of a request.
extern "C" int sip_auth_encode(struct mbuf* mb, struct sip_auth* auth, const char* met, const char* uri);

namespace digest {

std::string Hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string H(bool sha256, const std::string& text) {
    if (sha256) return caas::Sha256::hex(text);
    uint8_t out[MD5_SIZE];
    md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    return Hex(out, sizeof out);
}

// A parameter of our Authorization header ("" when absent), quoted or not.
std::string Param(const std::string& h, const std::string& name) {
    size_t at = h.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    if (h[at] == '"') return h.substr(at + 1, h.find('"', at + 1) - at - 1);
    return h.substr(at, h.find_first_of(",\r", at) - at);
}

int Credentials(char** user, char** pass, const char*, void*) {
    int err = str_dup(user, "alice");
    return err ? err : str_dup(pass, "s3cret");
}

}  // namespace digest

TEST(CaasLibre, DigestAnswersWithSha256WhenOfferedAndMd5Otherwise) {
    // A registrar may challenge with SHA-256 and MD5 at once, in either order: SHA-256 is
    // answered. MD5 alone still works; algorithms we lack are passed over, and alone refused.
    using namespace digest;
    ASSERT_EQ(0, libre_init());
    const std::string sha = "WWW-Authenticate: Digest realm=\"dc\", nonce=\"n256\", qop=\"auth\", algorithm=SHA-256\r\n";
    const std::string md = "WWW-Authenticate: Digest realm=\"dc\", nonce=\"nmd5\", qop=\"auth\", algorithm=MD5\r\n";
    const std::string bare = "WWW-Authenticate: Digest realm=\"dc\", nonce=\"nold\"\r\n";  // RFC 2069 style
    const std::string sha512 = "WWW-Authenticate: Digest realm=\"dc\", nonce=\"n512\", algorithm=SHA-512-256\r\n";
    const std::string shaSess = "WWW-Authenticate: Digest realm=\"dc\", nonce=\"ns\", algorithm=SHA-256-sess\r\n";
    struct Case {
        const char* name;
        std::string headers;
        int err;
        const char* algorithm;  // in our answer ("" none)
        const char* nonce;
    } cases[] = {
        {"SHA-256 only", sha, 0, "SHA-256", "n256"},
        {"SHA-256 first", sha + md, 0, "SHA-256", "n256"},
        {"MD5 first", md + sha, 0, "SHA-256", "n256"},
        {"MD5 named", md, 0, "MD5", "nmd5"},
        {"no algorithm, no qop", bare, 0, "", "nold"},
        {"unknown beside MD5", sha512 + md, 0, "MD5", "nmd5"},
        {"unknown only", sha512, ENOSYS, "", ""},
        {"sess only", shaSess, ENOSYS, "", ""},
    };
    for (const Case& c : cases) {
        const std::string text = "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
                                 "From: <sip:alice@dc>;tag=1\r\nTo: <sip:alice@dc>;tag=2\r\nCall-ID: c1\r\n"
                                 "CSeq: 1 REGISTER\r\n" + c.headers + "Content-Length: 0\r\n\r\n";
        mbuf* mb = mbuf_alloc(text.size());
        ASSERT_EQ(0, mbuf_write_str(mb, text.c_str()));
        mb->pos = 0;
        sip_msg* msg = nullptr;
        ASSERT_EQ(0, sip_msg_decode(&msg, mb)) << c.name;
        sip_auth* auth = nullptr;
        ASSERT_EQ(0, sip_auth_alloc(&auth, Credentials, nullptr, false));
        EXPECT_EQ(sip_auth_authenticate(auth, msg), c.err) << c.name;
        if (c.err == 0) {
            mbuf* out = mbuf_alloc(512);
            ASSERT_EQ(0, sip_auth_encode(out, auth, "REGISTER", "sip:dc"));
            const std::string h(reinterpret_cast<const char*>(out->buf), out->end);
            mem_deref(out);
            EXPECT_EQ(h.rfind("Authorization: Digest ", 0), 0u) << c.name << ": " << h;
            EXPECT_EQ(h.find("Authorization", 1), std::string::npos) << c.name << ": one answer: " << h;
            EXPECT_EQ(Param(h, "algorithm"), c.algorithm) << c.name << ": " << h;
            EXPECT_EQ(Param(h, "nonce"), c.nonce) << c.name;
            const bool s = std::string(c.algorithm) == "SHA-256";
            const std::string ha1 = H(s, "alice:dc:s3cret"), ha2 = H(s, "REGISTER:sip:dc");
            const std::string qop = Param(h, "qop");
            const std::string want =
                qop.empty() ? H(s, ha1 + ":" + c.nonce + ":" + ha2)
                            : H(s, ha1 + ":" + c.nonce + ":" + Param(h, "nc") + ":" + Param(h, "cnonce") + ":" + qop +
                                       ":" + ha2);
            EXPECT_EQ(Param(h, "response"), want) << c.name << ": " << h;
            EXPECT_EQ(want.size(), s ? 64u : 32u);
        }
        mem_deref(auth);
        mem_deref(msg);
        mem_deref(mb);
    }
    libre_close();
}
