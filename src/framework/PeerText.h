#pragma once
// Text that came from a peer (a server body, a login service message, a far party's
// number, a path), made safe to write into one log line: a peer must not be able to start a
// line of its own or break the file's encoding. The one rule for every log of the client,
// header-only so that the voice SDK layer (which links no utility library) uses it too.
//
// Bytes below 0x20 and 0x7F become "\xNN" (upper-case hex); every byte that is not part of
// a well-formed UTF-8 sequence becomes U+FFFD. Everything else, well-formed UTF-8 and the
// backslash included, is kept as it is. Pure; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace DuRezoviz {

namespace peer_text_detail {

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when there is none.
inline size_t SequenceLength(const std::string& s, size_t i) {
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
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace peer_text_detail

// The text under the rule above. With maxBytes, the result stops before the first piece (a
// character, an escape, a replacement) that would take it past maxBytes and then ends with
// "...": a cut never splits a character or an escape.
inline std::string PeerText(const std::string& text, size_t maxBytes = std::string::npos) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() : maxBytes + 3);
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        char piece[4];
        size_t len;
        if (b < 0x20 || b == 0x7F) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = kHex[b >> 4];
            piece[3] = kHex[b & 0xF];
            len = 4;
        } else if (b < 0x80) {
            piece[0] = static_cast<char>(b);
            len = 1;
        } else if (size_t n = peer_text_detail::SequenceLength(text, i)) {
            if (out.size() + n > maxBytes) {
                out += "...";
                break;
            }
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            piece[0] = '\xEF';  // U+FFFD
            piece[1] = '\xBF';
            piece[2] = '\xBD';
            len = 3;
        }
        if (out.size() + len > maxBytes) {
            out += "...";
            break;
        }
        out.append(piece, len);
        ++i;
    }
    return out;
}

}  // namespace DuRezoviz
