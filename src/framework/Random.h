#pragma once
// ChaChaRandom: a cryptographic random generator, so that random numbers (packet and
// session ids, SIP tags and branches, RTP SSRCs, keys) cost no system call each. ChaCha20
// with fast key erasure: each refill makes kBlocks blocks of keystream under the current
// key, takes the first 32 bytes as the next key and hands out the rest once, wiping what
// it hands out; so nothing in memory tells earlier output. Seeded on first use from the
// seed function its owner gives (the operating system's generator), with fresh seed bytes
// mixed into the key again every kReseedBytes of output.
// Header only: the voice SDK layer has its own instance.
//
//   static ChaChaRandom random(OsRandomBytes);   if (!random.Fill(buf, n)) ...
//
// Safe from any thread (one mutex). The process must not fork once it has drawn numbers:
// the child would repeat the parent's stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/Mutex.h"

namespace DuRezoviz {

// One ChaCha20 block (RFC 8439): 64 bytes of keystream for key, block counter and nonce.
inline void ChaCha20Block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3], uint8_t out[64]) {
    uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
                       key[4],     key[5],     key[6],     key[7],     counter, nonce[0], nonce[1], nonce[2]};
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    auto quarter = [&](int a, int b, int c, int d) {
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    };
    for (int round = 0; round < 10; ++round) {
        quarter(0, 4, 8, 12);
        quarter(1, 5, 9, 13);
        quarter(2, 6, 10, 14);
        quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15);
        quarter(1, 6, 11, 12);
        quarter(2, 7, 8, 13);
        quarter(3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = x[i] + in[i];
        out[4 * i] = static_cast<uint8_t>(v);
        out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
}

class ChaChaRandom {
public:
    // Fills buf with n bytes from the operating system; false when it cannot.
    using SeedFn = bool (*)(void* buf, size_t n);

    static constexpr size_t kBlocks = 8;
    static constexpr uint64_t kReseedBytes = uint64_t(1) << 20;

    explicit ChaChaRandom(SeedFn seed) : m_seed(seed) {}
    ~ChaChaRandom() {
        Wipe(m_key, sizeof m_key);
        Wipe(m_buf, sizeof m_buf);
    }
    ChaChaRandom(const ChaChaRandom&) = delete;
    ChaChaRandom& operator=(const ChaChaRandom&) = delete;

    // n random bytes into p; false (p untouched) while no seed could be had.
    bool Fill(void* p, size_t n) {
        MutexLock lock(m_mutex);
        if (!m_seeded || m_sinceSeed >= kReseedBytes) {
            uint32_t fresh[8];
            if (!m_seed(fresh, sizeof fresh)) {
                if (!m_seeded) return false;
                // Seeded before: keep going on the current key, try again next time.
            } else {
                for (int i = 0; i < 8; ++i) m_key[i] ^= fresh[i];
                Wipe(fresh, sizeof fresh);
                m_seeded = true;
                m_sinceSeed = 0;
                m_pos = sizeof m_buf;  // nothing made under the old key is handed out
            }
        }
        uint8_t* out = static_cast<uint8_t*>(p);
        while (n > 0) {
            if (m_pos == sizeof m_buf) Refill();
            size_t take = sizeof m_buf - m_pos;
            if (take > n) take = n;
            std::memcpy(out, m_buf + m_pos, take);
            Wipe(m_buf + m_pos, take);
            m_pos += take;
            out += take;
            n -= take;
            m_sinceSeed += take;
        }
        return true;
    }

private:
    void Refill() REQUIRES(m_mutex) {
        static const uint32_t nonce[3] = {0, 0, 0};
        for (size_t b = 0; b < kBlocks; ++b) ChaCha20Block(m_key, static_cast<uint32_t>(b), nonce, m_buf + 64 * b);
        for (int i = 0; i < 8; ++i) {
            m_key[i] = uint32_t(m_buf[4 * i]) | uint32_t(m_buf[4 * i + 1]) << 8 | uint32_t(m_buf[4 * i + 2]) << 16 |
                       uint32_t(m_buf[4 * i + 3]) << 24;
        }
        Wipe(m_buf, sizeof m_key);
        m_pos = sizeof m_key;
    }

    static void Wipe(void* p, size_t n) {
        volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
        while (n--) *v++ = 0;
    }

    const SeedFn m_seed;
    Mutex m_mutex;
    uint32_t m_key[8] GUARDED_BY(m_mutex) = {};
    uint8_t m_buf[64 * kBlocks] GUARDED_BY(m_mutex) = {};
    size_t m_pos GUARDED_BY(m_mutex) = 64 * kBlocks;
    uint64_t m_sinceSeed GUARDED_BY(m_mutex) = 0;
    bool m_seeded GUARDED_BY(m_mutex) = false;
};

}  // namespace DuRezoviz
