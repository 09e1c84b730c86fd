#include "durezoviz/Util.h"

#include <cstdint>
#include <cstdio>

#include "framework/Random.h"

namespace DuRezoviz {

// Fills buf with n bytes from the OS random source; false when it is not available.
bool OsRandomBytes(void* buf, size_t n);

bool RandomBytes(void* buf, size_t n) {
    static ChaChaRandom random(OsRandomBytes);
    return random.Fill(buf, n);
}

std::string GenerateUUID() {
    uint8_t b[16];
    if (!RandomBytes(b, sizeof b)) return std::string();
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0x0f]);
    }
    return s;
}

}  // namespace DuRezoviz
