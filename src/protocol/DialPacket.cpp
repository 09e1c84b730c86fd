/*
 * Builds and parses packets made of a fixed header and a variable body. For sending, setters and
 * stamps change the header image and body, and Encode then copies both into one contiguous block,
 * inline when it fits and in a vector otherwise. A later setter call therefore reaches the wire
 * only through another Encode. For receiving, Decode fills the same header and body across calls,
 * with m_received as its only progress marker, and lays out no wire bytes.
 */
#include "protocol/DialPacket.h"

#include <algorithm>
#include <cstring>

#include "durezoviz/Util.h"

using namespace DialWire;

// The direction field stays zero here; a subclass constructor or SetDirection fills it in. The
// inline wire buffer is left unset, and a wire size of 0 says that it holds nothing yet.
CQvDialPacketBase::CQvDialPacketBase() : m_wireSize(0), m_received(0) {
    std::memset(m_header, 0, sizeof(m_header));
    PutU32(m_header + kHeaderLenOffset, kHeaderLenValue);
    m_header[kVersionOffset] = kVersionValue;
    PutU16(m_header + kBodyKindOffset, kBodyKindObject);
    m_header[kStatusOffset] = 'o';
    m_header[kStatusOffset + 1] = 'k';
    PutU32(m_header + kBodyLenOffset, 0);
}

void CQvDialPacketBase::ResetForReuse() {
    // The header needs no reset: Decode writes all 90 bytes of it before anyone but the
    // assembler can see the packet.
    m_wireSize = 0;
    // This sends the next Decode back to its header branch; left at the old count, new header
    // bytes would be taken for body.
    m_received = 0;
    if (!m_largeWire.empty()) std::vector<uint8_t>().swap(m_largeWire);
    // clear() alone would keep the capacity, so one big packet would pin its memory in the reused
    // object. A capacity of 5000 is given back, one of 3000 is kept.
    if (m_body.capacity() > 4096) std::string().swap(m_body);
    m_body.clear();
}

CQvDialPacketBase::~CQvDialPacketBase() = default;

// Encode is virtual, so a subclass with a fixed body overrides only Encode and still works through
// Build.
int CQvDialPacketBase::Build(JsonAllocator* /*allocator*/) { return Encode(); }

int CQvDialPacketBase::Encode() {
    // Checked before the narrowing cast and before any write: a rejected body leaves the header
    // and the bytes of an earlier encode as they were.
    if (m_body.size() > kMaxBodySize) return kEncodeBodyTooLarge;
    const uint32_t bodyLen = static_cast<uint32_t>(m_body.size());
    PutU32(m_header + kBodyLenOffset, bodyLen);
    m_wireSize = static_cast<uint32_t>(kHeaderSize) + bodyLen;
    uint8_t* out;
    if (m_wireSize <= kInlineWireSize) {
        out = m_inlineWire;
        // A packet re-encoded smaller gives its large buffer back.
        std::vector<uint8_t>().swap(m_largeWire);
    } else {
        m_largeWire.resize(m_wireSize);
        // resize keeps the capacity of an earlier, larger packet. shrink_to_fit may move the
        // block, so data() is read only after it.
        m_largeWire.shrink_to_fit();
        out = m_largeWire.data();
    }
    std::memcpy(out, m_header, kHeaderSize);
    if (bodyLen) std::memcpy(out + kHeaderSize, m_body.data(), bodyLen);
    return 0;
}

// Example with a 14-byte body: a first chunk of 100 bytes gives 90 to the header and 10 to the
// body, so complete stays false. A second chunk of 50 gives the missing 4, sets complete and
// reports consumed 4; the other 46 belong to the next packet.
int CQvDialPacketBase::Decode(const uint8_t* data, uint32_t length, int32_t& consumed,
                              bool& complete) {
    complete = false;
    consumed = 0;
    uint32_t taken = 0;
    if (m_received < static_cast<int32_t>(kHeaderSize)) {
        const uint32_t want = static_cast<uint32_t>(kHeaderSize) - static_cast<uint32_t>(m_received);
        const uint32_t n = std::min(want, length);
        if (n) std::memcpy(m_header + m_received, data, n);
        m_received += static_cast<int32_t>(n);
        taken += n;
        if (m_received < static_cast<int32_t>(kHeaderSize)) {
            consumed = static_cast<int32_t>(taken);
            return 0;
        }
    }
    const uint32_t bodyLen = GetU32(m_header + kBodyLenOffset);
    // The header stays in place after this failure, so the assembler can still read the announced
    // length through GetBodyLen.
    if (bodyLen > kMaxBodySize) {
        consumed = static_cast<int32_t>(taken);
        return kDecodeBodyTooLarge;
    }
    const uint32_t have = static_cast<uint32_t>(m_received) - static_cast<uint32_t>(kHeaderSize);
    // Cannot wrap below zero: each call takes at most the missing bytes, so have never exceeds
    // bodyLen.
    const uint32_t missing = bodyLen - have;
    const uint32_t n = std::min(missing, length - taken);
    if (n) {
        // Appended as it arrives: a lying header costs only the bytes really received.
        m_body.append(reinterpret_cast<const char*>(data + taken), n);
        m_received += static_cast<int32_t>(n);
        taken += n;
    }
    // Also true with bodyLen 0, where the packet is whole as soon as its header is.
    complete = (have + n == bodyLen);
    consumed = static_cast<int32_t>(taken);
    return 0;
}

std::string CQvDialPacketBase::GetPacketId() const {
    return std::string(reinterpret_cast<const char*>(m_header + kPacketIdOffset), kPacketIdSize);
}

std::string CQvDialPacketBase::GetLoginUuid() const {
    return std::string(reinterpret_cast<const char*>(m_header + kLoginUuidOffset), kLoginUuidSize);
}

DuRezoviz::SmartPtr<CQvDialPacketBase> CQvDialPacketBase::MakeResponse() const {
    if (GetDirection() != kDirectionRequest) return DuRezoviz::SmartPtr<CQvDialPacketBase>();
    DuRezoviz::SmartPtr<CQvDialPacketBase> ack(new CQvDialPacketBase());
    // Carries the request's PacketID and login UUID into the answer. The copied body_len is the
    // request's and stays wrong until Encode rewrites it.
    std::memcpy(ack->m_header, m_header, kHeaderSize);
    ack->SetDirection(kDirectionResponse);
    ack->SetStatus("ok");
    ack->Encode();  // body_len 0; encoding again is harmless
    return ack;
}

const uint8_t* CQvDialPacketBase::GetWireData() const {
    // Must use the same size test as Encode, or it would point at the buffer that was not filled.
    return m_wireSize <= kInlineWireSize ? m_inlineWire : m_largeWire.data();
}

uint32_t CQvDialPacketBase::GetWireSize() const { return m_wireSize; }

uint16_t CQvDialPacketBase::GetDirection() const { return GetU16(m_header + kDirectionOffset); }
void CQvDialPacketBase::SetDirection(uint16_t direction) {
    PutU16(m_header + kDirectionOffset, direction);
}
uint16_t CQvDialPacketBase::GetBodyKind() const { return GetU16(m_header + kBodyKindOffset); }
void CQvDialPacketBase::SetBodyKind(uint16_t kind) { PutU16(m_header + kBodyKindOffset, kind); }

std::string CQvDialPacketBase::GetStatus() const {
    return std::string(reinterpret_cast<const char*>(m_header + kStatusOffset), kStatusSize);
}
// Reads exactly two characters and needs no terminator; the array bound is not checked, as the
// parameter is a plain pointer.
void CQvDialPacketBase::SetStatus(const char two[2]) {
    m_header[kStatusOffset] = static_cast<uint8_t>(two[0]);
    m_header[kStatusOffset + 1] = static_cast<uint8_t>(two[1]);
}

uint32_t CQvDialPacketBase::GetBodyLen() const { return GetU32(m_header + kBodyLenOffset); }
const std::string& CQvDialPacketBase::GetBody() const { return m_body; }
void CQvDialPacketBase::SetBody(const std::string& body) { m_body = body; }

// The zero fill keeps the tail of a longer earlier value from showing through. A 32-character
// value in a 36-byte field is followed by 4 zero bytes; one of 36 or more fills the field with no
// terminator.
static void StampField(uint8_t* field, size_t size, const std::string& value) {
    const size_t n = std::min(size, value.size());
    std::memcpy(field, value.data(), n);
    std::memset(field + n, 0, size - n);
}

void CQvDialPacketBase::StampLoginUuid(const std::string& uuid) {
    StampField(m_header + kLoginUuidOffset, kLoginUuidSize, uuid);
}
void CQvDialPacketBase::StampPacketId(const std::string& id) {
    StampField(m_header + kPacketIdOffset, kPacketIdSize, id);
}
void CQvDialPacketBase::StampNewPacketId() { StampPacketId(DuRezoviz::GenerateUUID()); }

// Encode comes last because it copies the header: a stamp made after it would be missing from the
// wire bytes. Its error code is passed on, with body and stamps already replaced.
int CQvDialPacketBase::FinishBuild(const std::string& body, const std::string& loginUuid) {
    m_body = body;
    StampLoginUuid(loginUuid);
    StampNewPacketId();
    return Encode();
}

const uint8_t* CQvDialPacketBase::GetHeader() const { return m_header; }

CQvDialPacketRequest::CQvDialPacketRequest() { SetDirection(kDirectionRequest); }
CQvDialPacketRequest::~CQvDialPacketRequest() = default;
