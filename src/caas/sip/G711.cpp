/*
 * Converts blocks between 16-bit samples and one-byte codes, each sample on its own, so a block
 * may be split anywhere. The law is chosen once per block, and a codec other than Pcma is handled
 * as µ-law. Both buffers must hold n elements.
 */
#include "caas/sip/G711.h"

namespace caas::media {

// G.711, as the ITU-T G.191 reference coder does it: magnitudes of negative samples are
// taken as one's complement, A-law works on 13 bits, µ-law on 14.

namespace {

// 1000 >> 4 is 62, halved once to 31 with iexp 2; 15 + 32 is 0x2F, and sign and mask make it 0xFA.
uint8_t alawEncode(int16_t x) {
    int ix = x < 0 ? (~x) >> 4 : x >> 4;  // 0 .. 2047
    if (ix > 15) {
        int iexp = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            ++iexp;
        }
        ix -= 16;
        ix += iexp << 4;
    }
    if (x >= 0) ix |= 0x80;
    return static_cast<uint8_t>(ix ^ 0x55);
}

int16_t alawDecode(uint8_t a) {
    int ix = (a ^ 0x55) & 0x7F;
    int iexp = ix >> 4;
    int mant = ix & 0x0F;
    // Above the lowest segment the encoder dropped the leading 16; it is put back here.
    if (iexp > 0) mant += 16;
    // The 8 places the value mid-step: 0xFA decodes to 1008.
    mant = (mant << 4) + 0x08;
    if (iexp > 1) mant <<= iexp - 1;
    return static_cast<int16_t>(a > 127 ? mant : -mant);
}

uint8_t ulawEncode(int16_t x) {
    int absno = x < 0 ? ((~x) >> 2) + 33 : (x >> 2) + 33;
    // The clip keeps segno at 8 or less; 32767 would give 8224, a ninth segment and a negative
    // high.
    if (absno > 0x1FFF) absno = 0x1FFF;
    int i = absno >> 6;
    int segno = 1;
    while (i != 0) {
        ++segno;
        i >>= 1;
    }
    int high = 8 - segno;
    int low = 0x0F - ((absno >> segno) & 0x0F);
    int u = (high << 4) | low;
    if (x >= 0) u |= 0x80;
    return static_cast<uint8_t>(u);
}

int16_t ulawDecode(uint8_t u) {
    int sign = u < 0x80 ? -1 : 1;
    // The code is stored inverted. 1000 encodes to 0xCE, which gives exponent 3, mantissa 1 and
    // 1024 + 64 + 32 - 132 = 988.
    int mantissa = ~u;
    int exponent = (mantissa >> 4) & 0x07;
    int segment = exponent + 1;
    mantissa &= 0x0F;
    int step = 4 << segment;
    return static_cast<int16_t>(sign * ((0x80 << exponent) + step * mantissa + step / 2 - 4 * 33));
}

}  // namespace

void Encode(Codec c, const int16_t* in, size_t n, uint8_t* out) {
    if (c == Codec::Pcma)
        for (size_t i = 0; i < n; ++i) out[i] = alawEncode(in[i]);
    else
        for (size_t i = 0; i < n; ++i) out[i] = ulawEncode(in[i]);
}

void Decode(Codec c, const uint8_t* in, size_t n, int16_t* out) {
    if (c == Codec::Pcma)
        for (size_t i = 0; i < n; ++i) out[i] = alawDecode(in[i]);
    else
        for (size_t i = 0; i < n; ++i) out[i] = ulawDecode(in[i]);
}

}  // namespace caas::media
