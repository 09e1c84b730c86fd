// SRTP's keys as the SDP carries them (SdesCrypto: the a=crypto attribute read and made),
// the profile SdpCheck takes with SRTP, the configuration keys srtp and srtp_over_plain,
// and which digest algorithm a registration's challenges lead to (the log names it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "caas/HwConfig.h"
#include "caas/sip/SdesCrypto.h"
#include "caas/sip/SdpCheck.h"
#include "caas/sip/SipRegistration.h"

using namespace caas::media;

namespace {

// 30 bytes 0x00..0x1d and their base64.
const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// Each row is parsed on its own by ParseCrypto. An accepted row must give the tag, the suite and
// the 30 key bytes; a refused one must give a reason containing the expected words. The refused
// rows leave tag and suite at zero, because those are compared only after a success.
TEST(CaasSrtp, CryptoAttributeRead) {
    struct Case {
        const char* value;
        bool ok;
        const char* why;  // a piece of the reason, when refused
        uint32_t tag;
        SrtpSuite suite;
    };
    const std::string k = kKey;
    // These strings own the text that the cases below point into through c_str(), so the array
    // must outlive them and stay unchanged. The cases refer to it by index: a line inserted in the
    // middle shifts every index after it, so new lines are easiest to add at the end.
    const std::string lines[] = {
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k,
        "2 AES_CM_128_HMAC_SHA1_32 inline:" + k,
        "7 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20",           // a lifetime: read, let be
        "7 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1048576",        // in decimal too
        "3 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTCP WSH=64 KDR=0 -X_OURS",
        "1  AES_CM_128_HMAC_SHA1_80\tinline:" + k,                   // blanks between the fields
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4",       // an MKI: our packets carry none
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1:4",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4;inline:" + k + "|2^20|2:4",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^x",
        "1 AES_256_CM_HMAC_SHA1_80 inline:" + k,                     // a suite we do not have
        "1 F8_128_HMAC_SHA1_80 inline:" + k,
        "1 aes_cm_128_hmac_sha1_80 inline:" + k,                     // suite names are case-sensitive
        "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBka",      // 27 bytes
        "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",  // 32 bytes
        "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw*",  // not base64
        "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw",   // cut
        "1 AES_CM_128_HMAC_SHA1_80 uri:https://keys.example/1",      // another key method
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTP",  // known, not for us
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " KDR=24",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " FEC_ORDER=FEC_SRTP",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " NEW_PARAM",        // unknown, not ignorable
        "x AES_CM_128_HMAC_SHA1_80 inline:" + k,
        "1234567890 AES_CM_128_HMAC_SHA1_80 inline:" + k,            // tags have at most 9 digits
        "1 AES_CM_128_HMAC_SHA1_80",
        "",
    };
    // Rows 0 to 5 are accepted, 6 to 26 refused. Row 8 has two keys that each carry an MKI as
    // well; the reason wanted is the number of keys, so that has to be reported rather than the
    // MKI.
    const Case cases[] = {
        {lines[0].c_str(), true, "", 1, SrtpSuite::AesCm128HmacSha1_80},
        {lines[1].c_str(), true, "", 2, SrtpSuite::AesCm128HmacSha1_32},
        {lines[2].c_str(), true, "", 7, SrtpSuite::AesCm128HmacSha1_80},
        {lines[3].c_str(), true, "", 7, SrtpSuite::AesCm128HmacSha1_80},
        {lines[4].c_str(), true, "", 3, SrtpSuite::AesCm128HmacSha1_80},
        {lines[5].c_str(), true, "", 1, SrtpSuite::AesCm128HmacSha1_80},
        {lines[6].c_str(), false, "MKI", 0, {}},
        {lines[7].c_str(), false, "MKI", 0, {}},
        {lines[8].c_str(), false, "more than one key", 0, {}},
        {lines[9].c_str(), false, "lifetime", 0, {}},
        {lines[10].c_str(), false, "lifetime", 0, {}},
        {lines[11].c_str(), false, "suite AES_256_CM_HMAC_SHA1_80 is not supported", 0, {}},
        {lines[12].c_str(), false, "not supported", 0, {}},
        {lines[13].c_str(), false, "not supported", 0, {}},
        {lines[14].c_str(), false, "27 bytes", 0, {}},
        {lines[15].c_str(), false, "32 bytes", 0, {}},
        {lines[16].c_str(), false, "not base64", 0, {}},
        {lines[17].c_str(), false, "not base64", 0, {}},
        {lines[18].c_str(), false, "other than inline", 0, {}},
        {lines[19].c_str(), false, "UNENCRYPTED_SRTP is not supported", 0, {}},
        {lines[20].c_str(), false, "KDR=24", 0, {}},
        {lines[21].c_str(), false, "FEC_ORDER", 0, {}},
        {lines[22].c_str(), false, "NEW_PARAM", 0, {}},
        {lines[23].c_str(), false, "tag", 0, {}},
        {lines[24].c_str(), false, "tag", 0, {}},
        {lines[25].c_str(), false, "without tag, suite and key", 0, {}},
        {lines[26].c_str(), false, "without tag, suite and key", 0, {}},
    };
    // The bytes kKey encodes: 40 base64 characters without padding give 40 / 4 * 3 = 30 bytes.
    uint8_t want[30];
    for (int i = 0; i < 30; ++i) want[i] = static_cast<uint8_t>(i);
    for (const Case& c : cases) {
        // Fresh for each row, so no key or reason left from the row before can satisfy a check.
        SdesCrypto got;
        std::string why;
        EXPECT_EQ(ParseCrypto(c.value, got, why), c.ok) << c.value << " -> " << why;
        if (c.ok) {
            EXPECT_EQ(got.tag, c.tag) << c.value;
            EXPECT_EQ(got.suite, c.suite) << c.value;
            EXPECT_EQ(0, std::memcmp(got.key, want, sizeof want)) << c.value;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.value << " -> " << why;
            // A reason may say what is wrong with a key, such as its length, but must not quote
            // it. Row 15 shows this well: its 32-byte key begins with the whole text of kKey, and
            // only "32 bytes" may be told.
            EXPECT_EQ(why.find(kKey), std::string::npos) << "the key in the reason: " << why;
        }
    }
}

// The first key has a known encoding, so the exact text is pinned; the second goes through
// BuildCrypto and ParseCrypto and must come back the same. The round trip alone would miss a
// mistake made alike in both directions.
TEST(CaasSrtp, CryptoAttributeMadeAndReadBack) {
    SdesCrypto c;
    c.tag = 2;
    c.suite = SrtpSuite::AesCm128HmacSha1_32;
    for (int i = 0; i < 30; ++i) c.key[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(BuildCrypto(c), std::string("2 AES_CM_128_HMAC_SHA1_32 inline:") + kKey);
    // Runs from 0xff down to 0x34 without wrapping. The first three bytes, ff f8 f1, encode as
    // "//jx", and bytes 15 to 17, 96 8f 88, as "lo+I", so both characters outside letters and
    // digits occur.
    for (int i = 0; i < 30; ++i) c.key[i] = static_cast<uint8_t>(0xff - 7 * i);  // '+' and '/' in it
    SdesCrypto back;
    std::string why;
    ASSERT_TRUE(ParseCrypto(BuildCrypto(c), back, why)) << why;
    EXPECT_EQ(back.tag, 2u);
    EXPECT_EQ(back.suite, c.suite);
    EXPECT_EQ(0, std::memcmp(back.key, c.key, sizeof c.key));
    // Base64 of every length's padding.
    const uint8_t bytes[] = {0xfb, 0xff, 0x01, 0x80};
    // Length 0 must decode to nothing and still succeed. One byte, fb, gives "+w==" with two
    // padding signs, two bytes need one, three give "+/8B" with none, and the fourth starts a new
    // padded group.
    for (size_t n = 0; n <= sizeof bytes; ++n) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(Base64Decode(Base64Encode(bytes, n), out)) << n;
        EXPECT_EQ(out, std::vector<uint8_t>(bytes, bytes + n));
    }
    std::vector<uint8_t> out;
    // In turn: too short for a group of four, data after the padding, three padding signs, padding
    // before the last group, and a blank inside. Only the refusal is checked, not what is left in
    // out.
    for (const char* bad : {"A", "AB=C", "A===", "AB==AB==", "AB C"}) EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

// ChooseCrypto returns the position in the list, counted from 0, not the tag. Here the first line
// has an unknown suite, so the result is 1 while the tag is 2. The third line is usable too, but
// their order decides, not the longer authentication tag of its suite.
TEST(CaasSrtp, TheFirstUsableLineOfTheirsIsChosen) {
    const std::string k = kKey;
    SdesCrypto got;
    std::string why;
    EXPECT_EQ(ChooseCrypto({"1 AES_256_CM_HMAC_SHA1_80 inline:" + k, "2 AES_CM_128_HMAC_SHA1_32 inline:" + k,
                            "3 AES_CM_128_HMAC_SHA1_80 inline:" + k},
                           got, why),
              1);
    EXPECT_EQ(got.tag, 2u);
    EXPECT_EQ(ChooseCrypto({}, got, why), -1);
    EXPECT_EQ(why, "no crypto line");
    // When no line is usable, the reason tells why a line was refused, so this differs from the
    // fixed text for an empty list.
    EXPECT_EQ(ChooseCrypto({"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1:4"}, got, why), -1);
    EXPECT_NE(why.find("MKI"), std::string::npos) << why;
}

TEST(CaasSrtp, SavpTakenOnlyWithSrtpAndCryptoLinesHandedBack) {
    const std::string k = kKey;
    // Crypto lines stand in three places, told apart by their tags: 9 before any media line, 1 and
    // 2 under the audio, 5 under the video. Only 1 and 2 may come back, so a key meant for another
    // stream is not used for the audio.
    const std::string body = "v=0\r\no=far 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                             "a=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n"  // session level: not ours
                             "m=audio 4000 RTP/SAVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n"
                             "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + k + "\r\n"
                             "m=video 4002 RTP/SAVP 96\r\na=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n";
    // Without the third argument the secure profile is refused, and the reason names the profile
    // that would have been taken.
    const SdpAudio plain = CheckSdp(body.data(), body.size());
    EXPECT_FALSE(plain.usable);
    EXPECT_NE(plain.reason.find("RTP/AVP"), std::string::npos) << plain.reason;
    const SdpAudio secure = CheckSdp(body.data(), body.size(), true);
    ASSERT_TRUE(secure.usable) << secure.reason;
    EXPECT_TRUE(secure.secure);
    EXPECT_EQ(secure.telephoneEventPt, 101);
    ASSERT_EQ(secure.crypto.size(), 2u);
    // Handed back in the order of the body and without "a=crypto:", which is the form ParseCrypto
    // and ChooseCrypto read.
    EXPECT_EQ(secure.crypto[0], "1 AES_CM_128_HMAC_SHA1_80 inline:" + k);
    EXPECT_EQ(secure.crypto[1], "2 AES_CM_128_HMAC_SHA1_32 inline:" + k);
    const std::string avp = "v=0\r\no=far 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 8\r\n";
    // The third argument allows RTP/SAVP but does not demand it: a plain offer stays usable, and
    // the secure field tells which of the two it was.
    const SdpAudio a = CheckSdp(avp.data(), avp.size(), true);
    ASSERT_TRUE(a.usable) << a.reason;
    EXPECT_FALSE(a.secure);
    EXPECT_TRUE(a.crypto.empty());
    // Allowing SRTP does not admit every secure profile: this one takes its keys from a DTLS
    // handshake instead of crypto lines.
    const std::string other = "v=0\r\nc=IN IP4 192.0.2.10\r\nm=audio 4000 UDP/TLS/RTP/SAVPF 0\r\n";
    EXPECT_FALSE(CheckSdp(other.data(), other.size(), true).usable);
}

TEST(CaasSrtp, ConfigurationAndTheTransportItNeeds) {
    using caas::HwConfig;
    using caas::SrtpMode;
    const std::string base = "engine = sip\nsip_registrar = 127.0.0.1\nsip_bind = 127.0.0.1\n";
    EXPECT_EQ(HwConfig::Parse(base).srtp, SrtpMode::Off);  // the default
    struct Case {
        std::string text;
        // Parsing keeps the mode as written, while SrtpInEffect() weighs it against the transport
        // and srtp_over_plain. A mode switched off this way is no configuration error, so the file
        // stays usable, even for mandatory.
        SrtpMode written, inEffect;
    } cases[] = {
        {"srtp = off\n", SrtpMode::Off, SrtpMode::Off},
        // Over udp the keys would be readable: off unless allowed.
        {"srtp = optional\n", SrtpMode::Optional, SrtpMode::Off},
        {"srtp = mandatory\nsip_transport = tcp\n", SrtpMode::Mandatory, SrtpMode::Off},
        {"srtp = mandatory\nsrtp_over_plain = no\n", SrtpMode::Mandatory, SrtpMode::Off},
        {"srtp = optional\nsrtp_over_plain = yes\n", SrtpMode::Optional, SrtpMode::Optional},
        {"srtp = mandatory\nsrtp_over_plain = yes\n", SrtpMode::Mandatory, SrtpMode::Mandatory},
    };
    for (const Case& c : cases) {
        HwConfig h = HwConfig::Parse(base + c.text);
        ASSERT_TRUE(h.usable) << c.text << " -> " << h.error;
        EXPECT_EQ(h.srtp, c.written) << c.text;
        EXPECT_EQ(h.SrtpInEffect(), c.inEffect) << c.text;
    }
    // Over TLS no permission is needed (the transport itself is another key's work).
    HwConfig tls = HwConfig::Parse(base + "srtp = mandatory\n");
    // Set on the parsed object, which works because SrtpInEffect() looks at the transport when it
    // is called. srtp_over_plain is not given here, so TLS alone must let the mode through.
    tls.sipTransport = "tls";
    EXPECT_EQ(tls.SrtpInEffect(), SrtpMode::Mandatory);
    for (const char* bad : {"srtp = on\n", "srtp = Mandatory\n", "srtp =\n", "srtp_over_plain = 1\n"}) {
        HwConfig h = HwConfig::Parse(base + bad);
        EXPECT_FALSE(h.usable) << bad;
        EXPECT_NE(h.error.find("line 4"), std::string::npos) << bad << " -> " << h.error;
    }
}

// A challenge naming no algorithm counts as MD5, as the digest standard has it. With several
// challenges SHA-256 wins over MD5 in either order, and an algorithm we lack is reported as
// unsupported only if no other challenge can be answered. Without any Digest challenge the name is
// empty and unsupported is false.
TEST(CaasSrtp, DigestAlgorithmOfTheChallenges) {
    struct Case {
        std::vector<std::string> challenges;
        const char* algorithm;
        bool unsupported;
    } cases[] = {
        {{"Digest realm=\"r\", nonce=\"n\""}, "MD5", false},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5"}, "MD5", false},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}, "SHA-256", false},
        {{"Digest realm=\"r\",algorithm=\"sha-256\",nonce=\"n\""}, "SHA-256", false},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5", "Digest realm=\"r\", nonce=\"m\", algorithm=SHA-256"},
         "SHA-256", false},
        {{"Digest realm=\"r\", nonce=\"m\", algorithm=SHA-256", "Digest realm=\"r\", nonce=\"n\""}, "SHA-256", false},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, "SHA-512-256", true},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", "Digest realm=\"r\", nonce=\"m\""}, "MD5", false},
        {{"Digest realm=\"my algorithm=SHA-256\", nonce=\"n\""}, "MD5", false},  // inside a quoted value
        {{"Basic realm=\"r\""}, "", false},
        {{}, "", false},
    };
    for (const Case& c : cases) {
        // Starts as true so that the rows expecting false fail if DigestAlgorithm leaves it
        // unwritten.
        bool unsupported = true;
        const std::string got = caas::DigestAlgorithm(c.challenges, unsupported);
        EXPECT_EQ(got, c.algorithm) << (c.challenges.empty() ? "" : c.challenges[0]);
        EXPECT_EQ(unsupported, c.unsupported) << c.algorithm;
    }
}

}  // namespace
