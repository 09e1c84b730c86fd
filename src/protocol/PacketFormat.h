#pragma once
// Byte layout of one dial-protocol packet, shared by the writer (CQvDialPacketBase::Encode)
// and the reader (Decode, CDialPacketAssembler). Nothing else in the tree should spell an
// offset out by hand.
//
//   offset size field
//        0    4 header_len   u32 big-endian, always 90 when we send; ignored on receipt
//        4    1 version      1
//        5    3 reserved     zero
//        8   36 login_uuid   UUID text, zero-filled when shorter, cut at 36
//       44   36 PacketID     UUID text
//       80    2 direction    u16: 1 request, 2 response
//       82    2 body_kind    u16: 1 one JSON object, 2 a JSON array of objects
//       84    2 status       two ASCII letters, "ok" or "no"
//       86    4 body_len     u32 number of body bytes after the header
//       90    -  body        compact JSON text, no terminator
#include <cstddef>
#include <cstdint>

namespace DialWire {

constexpr size_t kHeaderLenOffset = 0;
constexpr size_t kHeaderLenSize = 4;
constexpr size_t kVersionOffset = 4;
constexpr size_t kVersionSize = 1;
constexpr size_t kReservedOffset = 5;
constexpr size_t kReservedSize = 3;
constexpr size_t kLoginUuidOffset = 8;
constexpr size_t kLoginUuidSize = 36;
constexpr size_t kPacketIdOffset = 44;
constexpr size_t kPacketIdSize = 36;
constexpr size_t kDirectionOffset = 80;
constexpr size_t kDirectionSize = 2;
constexpr size_t kBodyKindOffset = 82;
constexpr size_t kBodyKindSize = 2;
constexpr size_t kStatusOffset = 84;
constexpr size_t kStatusSize = 2;
constexpr size_t kBodyLenOffset = 86;
constexpr size_t kBodyLenSize = 4;

constexpr size_t kHeaderSize = 90;
static_assert(kBodyLenOffset + kBodyLenSize == kHeaderSize, "header fields must tile 90 bytes");

// Packets whose header and body fit here are encoded without a heap allocation.
constexpr size_t kInlineWireSize = 1024;
// Largest body accepted on receipt (and sent); a header announcing more closes the connection.
constexpr uint32_t kMaxBodySize = 1024 * 1024;

constexpr uint32_t kHeaderLenValue = 90;
constexpr uint8_t kVersionValue = 1;

constexpr uint16_t kDirectionRequest = 1;
constexpr uint16_t kDirectionResponse = 2;
constexpr uint16_t kBodyKindObject = 1;
constexpr uint16_t kBodyKindArray = 2;

inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace DialWire
