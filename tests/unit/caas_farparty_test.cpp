// What an outside party writes into a call and the engine takes as it is: its SDP
// (SdpCheck) and, for an incoming call, its number (CallerNumber).
#include <gtest/gtest.h>

#include <string>

#include "caas/sip/Media.h"

using namespace caas::media;

namespace {

// An SDP body around one stream: the session's c= line (empty: none), the m= line, and the
// stream's own lines.
std::string Sdp(const std::string& sessionConn, const std::string& m, const std::string& more = "") {
    std::string s = "v=0\r\no=far 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
    // The c= line goes before the first m= line, which makes it the session's; one passed in more
    // would belong to the stream.
    if (!sessionConn.empty()) s += "c=" + sessionConn + "\r\n";
    // Lines given in more must bring their own CRLF. The body ends with a line break, so a row can
    // append a second stream with +, as the video row does.
    s += "t=0 0\r\nm=" + m + "\r\n" + more;
    return s;
}

const char* const kIp = "IN IP4 192.0.2.10";
// This text describes type 101 but does not offer it: the m= line must list 101 as well. The first
// row lists 101 without this text and expects no events.
const char* const kTe = "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";

// One row holds a body and what CheckSdp must make of it. When usable is false only reason is
// compared, so the codec, te, ip and port of such a row have no effect.
struct SdpCase {
    const char* name;
    std::string body;
    bool usable;
    const char* reason;  // a piece of it, when not usable
    Codec codec;
    int te;
    uint32_t ip;
    uint16_t port;
};

// The first stream decides: with video first, the audio stream after it does not save the body.
// The codec follows the order of the m= line, so "18 0 96" passes over 18 and yields PCMU, while
// "8 0 101" yields PCMA.
TEST(CaasFarPartySdp, UsableAudioAndWhyNot) {
    const uint32_t ip10 = 0xC000020A;
    const SdpCase cases[] = {
        {"static types without rtpmap (RFC 3551): PCMU by number; 101 has no rtpmap, so no events",
         Sdp(kIp, "audio 4000 RTP/AVP 0 8 101"), true, "", Codec::Pcmu, -1, ip10, 4000},
        {"their order decides: PCMA first", Sdp(kIp, "audio 4000 RTP/AVP 8 0 101", kTe), true, "", Codec::Pcma, 101,
         ip10, 4000},
        {"events known by rtpmap, in any case, on a dynamic type they list",
         Sdp(kIp, "audio 4000 RTP/AVP 18 0 96",
             "a=rtpmap:96 Telephone-Event/8000\r\na=rtpmap:97 telephone-event/8000\r\n"),
         true, "", Codec::Pcmu, 96, ip10, 4000},
        {"events at another clock rate are not ours",
         Sdp(kIp, "audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/16000\r\n"),
         true, "", Codec::Pcmu, -1, ip10, 4000},
        {"the stream's own c= line over the session's, bare newlines",
         "v=0\nc=IN IP6 ::1\nm=audio 5004 RTP/AVP 8\nc=IN IP4 10.1.2.3\n", true, "", Codec::Pcma, -1, 0x0A010203, 5004},
        {"0.0.0.0 is a hold", Sdp("IN IP4 0.0.0.0", "audio 4000 RTP/AVP 0"), true, "", Codec::Pcmu, -1, 0, 4000},
        {"a dynamic type named PCMU is not our PCMU",
         Sdp(kIp, "audio 4000 RTP/AVP 96", "a=rtpmap:96 PCMU/8000\r\n"), false, "no codec", Codec::Pcmu, -1, 0, 0},
        {"no codec of ours", Sdp(kIp, "audio 4000 RTP/AVP 9 18 101", kTe), false, "no codec", Codec::Pcmu, -1, 0, 0},
        {"IPv6 only", Sdp("IN IP6 2001:db8::1", "audio 4000 RTP/AVP 0"), false, "IPv6", Codec::Pcmu, -1, 0, 0},
        {"a host name", Sdp("IN IP4 media.invalid", "audio 4000 RTP/AVP 0"), false, "name", Codec::Pcmu, -1, 0, 0},
        {"a multicast group", Sdp("IN IP4 239.1.2.3", "audio 4000 RTP/AVP 0"), false, "multicast", Codec::Pcmu, -1, 0,
         0},
        {"a multicast group with its TTL", Sdp("IN IP4 224.2.1.1/127", "audio 4000 RTP/AVP 0"), false, "multicast",
         Codec::Pcmu, -1, 0, 0},
        {"broadcast", Sdp("IN IP4 255.255.255.255", "audio 4000 RTP/AVP 0"), false, "broadcast", Codec::Pcmu, -1, 0,
         0},
        {"an address out of range", Sdp("IN IP4 10.0.0.256", "audio 4000 RTP/AVP 0"), false, "name", Codec::Pcmu, -1,
         0, 0},
        {"five parts", Sdp("IN IP4 10.0.0.1.5", "audio 4000 RTP/AVP 0"), false, "name", Codec::Pcmu, -1, 0, 0},
        {"port 0: the only audio stream refused", Sdp(kIp, "audio 0 RTP/AVP 0"), false, "port 0", Codec::Pcmu, -1, 0,
         0},
        {"a port out of range", Sdp(kIp, "audio 70000 RTP/AVP 0"), false, "port", Codec::Pcmu, -1, 0, 0},
        {"no connection address", Sdp("", "audio 4000 RTP/AVP 0"), false, "no connection", Codec::Pcmu, -1, 0, 0},
        {"a c= line that cannot be read", Sdp("IN IP4", "audio 4000 RTP/AVP 0"), false, "cannot be read", Codec::Pcmu,
         -1, 0, 0},
        {"video first (libre pairs streams in order)", Sdp(kIp, "video 4002 RTP/AVP 31") + "m=audio 4000 RTP/AVP 0\r\n",
         false, "not audio", Codec::Pcmu, -1, 0, 0},
        {"SRTP profile", Sdp(kIp, "audio 4000 RTP/SAVP 0"), false, "RTP/AVP", Codec::Pcmu, -1, 0, 0},
        {"no stream at all", "v=0\r\nc=IN IP4 192.0.2.10\r\n", false, "no media", Codec::Pcmu, -1, 0, 0},
        {"empty", "", false, "no media", Codec::Pcmu, -1, 0, 0},
    };
    for (const SdpCase& c : cases) {
        const SdpAudio a = CheckSdp(c.body.data(), c.body.size());
        EXPECT_EQ(a.usable, c.usable) << c.name << ": " << a.reason;
        if (!c.usable) {
            // A piece is enough, so the wording around it may change. A row that expects a refusal
            // needs a non-empty piece, because find("") matches at position 0 in any text.
            EXPECT_NE(a.reason.find(c.reason), std::string::npos) << c.name << ": " << a.reason;
            continue;
        }
        EXPECT_EQ(a.codec, c.codec) << c.name;
        EXPECT_EQ(a.telephoneEventPt, c.te) << c.name;
        EXPECT_EQ(a.ip, c.ip) << c.name;
        EXPECT_EQ(a.port, c.port) << c.name;
    }
}

// The number expected is the text after unescaping and dropping separators: "%2B4930%23" gives
// "+4930#". A space is not a separator here, a plus inside the digits is refused, and "+" or "--"
// leave no digit to dial.
TEST(CaasFarPartyCaller, ANumberTheDialServerCanTakeOrAnonymous) {
    // The parentheses matter: they repeat '9' kMaxCallerDigits times, whereas braces would select
    // the initializer-list constructor. The rows take this longest number with and without a plus,
    // which does not count towards the limit, and refuse one digit more.
    const std::string max(kMaxCallerDigits, '9');
    const struct {
        std::string raw, number;
        // Tells a withheld number from an unusable one: "Anonymous" and "alice" both give
        // "anonymous", the first with false and the second with true.
        bool replaced;
    } cases[] = {
        {"13912345678", "13912345678", false},
        {"+8613912345678", "+8613912345678", false},
        {"*86#", "*86#", false},
        {"%2B4930%23", "+4930#", false},        // escapes of the SIP URI
        {"+1-555-(010).0", "+15550100", false},  // visual separators
        {max, max, false},
        {"+" + max, "+" + max, false},
        {"Anonymous", "anonymous", false},  // withheld: said so, not replaced
        {max + "9", "anonymous", true},
        {std::string(300, '1'), "anonymous", true},
        {"", "anonymous", true},
        {"+", "anonymous", true},
        {"--", "anonymous", true},
        {"12+3", "anonymous", true},
        {"alice", "anonymous", true},
        {"123\xC3\x28", "anonymous", true},  // invalid UTF-8
        {"123%0A456", "anonymous", true},    // an escaped line break
        {"%2", "anonymous", true},
        {"%zz1", "anonymous", true},
        {"1 2", "anonymous", true},
    };
    for (const auto& c : cases) {
        const CallerCheck got = CheckCaller(c.raw);
        EXPECT_EQ(got.number, c.number) << c.raw;
        EXPECT_EQ(got.replaced, c.replaced) << c.raw;
    }
}

}  // namespace
