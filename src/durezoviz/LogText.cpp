/*
 * Turns text into a form that stays on one log line: ASCII control bytes become hex escapes,
 * well-formed UTF-8 passes unchanged, and a byte that starts no valid sequence becomes a
 * replacement character. PeerText walks the input and asks SequenceLength about each byte from
 * 0x80 up, advancing by the length it returns.
 */
#include "durezoviz/LogText.h"

#include <cstdint>

namespace DuRezoviz {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when there is none.
size_t SequenceLength(const std::string& s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b = at(i);
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would run past the end when the text stops
    // mid-sequence.
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string PeerText(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            // A line feed (0x0A) comes out as the four characters \x0A, so it cannot start a new
            // line.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else if (size_t n = SequenceLength(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so a valid character after a broken sequence survives: E2
            // 82 41 gives two U+FFFD, then "A".
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        }
    }
    return out;
}

}  // namespace DuRezoviz
