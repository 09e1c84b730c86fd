/*
 * Reads the values of a=crypto lines into SRTP keys and writes ours back as text. ChooseCrypto
 * gives each line to ParseCrypto until one passes; ParseCrypto splits the line into words and
 * checks tag, suite, key and then session parameters, stopping at the first failure with its
 * reason. The key bytes pass through the Base64 pair, which BuildCrypto uses in the other
 * direction. Nothing is kept between calls.
 */
#include "caas/sip/SdesCrypto.h"

#include <algorithm>
#include <cstring>

namespace caas::media {

namespace {

using sv = std::string_view;

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// strchr also finds the string's closing zero, so a zero character is ruled out first: it would
// otherwise get the value 64, which does not fit in six bits.
int B64Value(char c) {
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    return p ? static_cast<int>(p - kB64) : -1;
}

bool AllDigits(sv t, size_t maxLen) {
    if (t.empty() || t.size() > maxLen) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

// The words are views into t, so its text must outlive them. A run of blanks yields no empty word,
// which lets ReadSessionParam look at p[0] unchecked.
std::vector<sv> Words(sv t) {
    std::vector<sv> w;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        size_t j = i;
        while (j < t.size() && t[j] != ' ' && t[j] != '\t') ++j;
        if (j > i) w.push_back(t.substr(i, j - i));
        i = j;
    }
    return w;
}

// A lifetime: a decimal number of packets or 2^<n>.
bool IsLifetime(sv t) {
    // "2^31" leaves "31" to check; a bare "2^" falls through and fails on the '^'.
    if (t.size() > 2 && t.substr(0, 2) == "2^") return AllDigits(t.substr(2), 2);
    return AllDigits(t, 20);
}

bool ReadSessionParam(sv p, std::string& why) {
    if (p[0] == '-') return true;  // declared ignorable
    if (p == "UNENCRYPTED_SRTCP") return true;
    if (p.substr(0, 4) == "WSH=" && AllDigits(p.substr(4), 10)) return true;
    if (p == "KDR=0") return true;
    why = "the session parameter " + std::string(p.substr(0, 40)) + " is not supported";
    return false;
}

}  // namespace

const char* SrtpSuiteName(SrtpSuite suite) {
    return suite == SrtpSuite::AesCm128HmacSha1_80 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32";
}

std::string Base64Encode(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        // Bytes past the end count as zero here and become '=' below: the single byte 0xFF gives
        // "/w==".
        const uint32_t v = (uint32_t(p[i]) << 16) | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kB64[v & 63] : '=';
    }
    return out;
}

bool Base64Decode(sv text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is taken only as the third or fourth character of the last group. Each '='
            // means one byte less from that group, so "QQ==" gives one byte.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return false;  // a character after padding
            v[k] = B64Value(c);
            if (v[k] < 0) return false;
        }
        const uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(static_cast<uint8_t>(w >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    }
    return true;
}

bool ParseCrypto(sv value, SdesCrypto& out, std::string& why) {
    const std::vector<sv> w = Words(value);
    if (w.size() < 3) {
        why = "a crypto line without tag, suite and key";
        return false;
    }
    if (!AllDigits(w[0], 9)) {
        why = "a crypto line with a bad tag";
        return false;
    }
    SdesCrypto c;
    // At most nine digits got this far, so the value is 999999999 or less: stoul cannot throw and
    // the cast loses nothing.
    c.tag = static_cast<uint32_t>(std::stoul(std::string(w[0])));
    if (w[1] == "AES_CM_128_HMAC_SHA1_80") {
        c.suite = SrtpSuite::AesCm128HmacSha1_80;
    } else if (w[1] == "AES_CM_128_HMAC_SHA1_32") {
        c.suite = SrtpSuite::AesCm128HmacSha1_32;
    } else {
        why = "the crypto suite " + std::string(w[1].substr(0, 40)) + " is not supported";
        return false;
    }
    const sv keyParams = w[2];
    if (keyParams.find(';') != sv::npos) {
        why = "more than one key (they need an MKI)";
        return false;
    }
    if (keyParams.substr(0, 7) != "inline:") {
        why = "a key method other than inline";
        return false;
    }
    // <base64>[|<lifetime>][|<MKI>:<length>]: a colon tells an MKI from a lifetime.
    std::vector<sv> parts;
    // Yields at least one part, possibly empty: "inline:abc|2^20|1:4" gives "abc", "2^20" and
    // "1:4".
    for (sv rest = keyParams.substr(7);;) {
        const size_t bar = rest.find('|');
        parts.push_back(rest.substr(0, bar));
        if (bar == sv::npos) break;
        rest = rest.substr(bar + 1);
    }
    // The colon is looked for first, so an MKI is named as such with or without a lifetime before
    // it. Without a colon, only the part right after the key may be a lifetime.
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].find(':') != sv::npos) {
            why = "a key with an MKI";
            return false;
        }
        if (i > 1 || !IsLifetime(parts[i])) {
            why = "a crypto line with a bad key lifetime";
            return false;
        }
    }
    const sv b64 = parts[0];
    std::vector<uint8_t> key;
    if (!Base64Decode(b64, key)) {
        why = "a key that is not base64";
        return false;
    }
    // The copy below relies on this exact size; an empty key decodes without error and is stopped
    // here.
    if (key.size() != SdesCrypto::kKeyBytes) {
        why = "a key of " + std::to_string(key.size()) + " bytes (30 wanted)";
        return false;
    }
    std::memcpy(c.key, key.data(), sizeof c.key);
    std::fill(key.begin(), key.end(), uint8_t(0));
    for (size_t i = 3; i < w.size(); ++i)
        if (!ReadSessionParam(w[i], why)) return false;
    // The caller's out is written only once the whole line has passed, so a refused line leaves it
    // as it was.
    out = c;
    return true;
}

std::string BuildCrypto(const SdesCrypto& c) {
    return std::to_string(c.tag) + " " + SrtpSuiteName(c.suite) + " inline:" + Base64Encode(c.key, sizeof c.key);
}

int ChooseCrypto(const std::vector<std::string>& values, SdesCrypto& out, std::string& why) {
    // Stands only for an empty list, as each refused line overwrites it. A success does not clear
    // why, so it means something only with -1.
    why = "no crypto line";
    for (size_t i = 0; i < values.size(); ++i)
        if (ParseCrypto(values[i], out, why)) return static_cast<int>(i);
    return -1;
}

}  // namespace caas::media
