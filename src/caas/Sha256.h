#pragma once
// SHA-256 (FIPS 180-4), for the registration digest sent to the switch.
#include <cstddef>
#include <cstdint>
#include <string>

namespace caas {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t len);
    void update(const std::string& s) { update(s.data(), s.size()); }
    // Finishes the hash; the object must not be updated afterwards.
    void final(uint8_t out[32]);

    // Lower-case hex of the digest of s.
    static std::string hex(const std::string& s);

private:
    void block(const uint8_t* p);
    uint32_t m_h[8];
    uint8_t m_buf[64];
    size_t m_used = 0;
    uint64_t m_bits = 0;
};

}  // namespace caas
