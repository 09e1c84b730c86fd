#pragma once
// SdesCrypto: the SRTP keys of a call as its SDP carries them (SDES): the a=crypto attribute
//     a=crypto:<tag> <suite> inline:<base64 of the 16-byte master key and 14-byte salt>[|<lifetime>][|<MKI>:<length>] [<session parameters>]
// read from the far party's description and made for ours. Pure; safe from any thread.
//
// What we take (the rest makes the line unusable, and another line of theirs may be
// chosen): the suites AES_CM_128_HMAC_SHA1_80 and AES_CM_128_HMAC_SHA1_32; one key, of
// exactly 30 bytes; a lifetime (a limit on packets we never come near in a call: read and
// let be); no MKI (our packets carry none, so a key that needs one cannot be used); the
// session parameters UNENCRYPTED_SRTCP (we send no RTCP), WSH=<n> (a hint), KDR=0 (no
// rekeying, as we do), and any that starts with '-' (declared ignorable); any other one,
// known or not, changes what the packets are and makes the line unusable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace caas::media {

enum class SrtpSuite { AesCm128HmacSha1_80, AesCm128HmacSha1_32 };

const char* SrtpSuiteName(SrtpSuite suite);

struct SdesCrypto {
    static constexpr size_t kKeyBytes = 30;  // the master key (16) and salt (14)

    uint32_t tag = 0;
    SrtpSuite suite = SrtpSuite::AesCm128HmacSha1_80;
    uint8_t key[kKeyBytes] = {};
};

// Reads the value of one a=crypto attribute (after "crypto:"). False, with why (plain text
// for the log, never the key), when the line cannot be used.
bool ParseCrypto(std::string_view value, SdesCrypto& out, std::string& why);

// The attribute's value for our SDP: "<tag> <suite> inline:<base64>".
std::string BuildCrypto(const SdesCrypto& crypto);

// Of the far party's crypto lines (values, in their order), the first one we can use; its
// index, or -1 with why (the last line's reason, or "no crypto line").
int ChooseCrypto(const std::vector<std::string>& values, SdesCrypto& out, std::string& why);

// Base64 (RFC 4648, with padding); Base64Decode is false on anything but well-formed text.
std::string Base64Encode(const uint8_t* p, size_t n);
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace caas::media
