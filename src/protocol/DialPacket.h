#pragma once
// CQvDialPacketBase: one packet of the dial protocol (90-byte header + JSON body), the
// bytes it puts on the wire and the receive-side Decode that fills it piece by piece.
// Layout constants live in protocol/PacketFormat.h.
//
// Ownership and threads: packets are shared through SmartPtr (atomic count). Their content
// is not locked: a packet is built completely on one thread before it is handed on and is
// not changed afterwards; a received packet is filled only by the assembler's thread.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/allocators.h>

#include "framework/SharedObject.h"
#include "framework/SmartPtr.h"
#include "protocol/PacketFormat.h"

using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;

class CQvDialPacketBase : public DuRezoviz::CQvSharedObject {
public:
    // Decode result when the completed header announces a body above kMaxBodySize. The
    // packet then takes no body bytes; the stream cannot be trusted any more.
    static constexpr int kDecodeBodyTooLarge = -1;
    // Encode/Build result for a body that does not fit the protocol's limit.
    static constexpr int kEncodeBodyTooLarge = -2;

    // Header: header_len 90, version 1, body_kind 1, status "ok", everything else zero.
    CQvDialPacketBase();
    ~CQvDialPacketBase() override;

    // Prepares the packet for sending. allocator: optional scratch arena for the JSON
    // writer, lent for the call only (null: a local one is used). Base: Encode().
    virtual int Build(JsonAllocator* allocator);
    // Writes body_len from the body and lays header + body out as wire bytes. 0 on success.
    virtual int Encode();
    // Takes bytes of this packet from a received chunk: header bytes first (a header may
    // arrive in any number of pieces), then at most the missing body bytes. consumed: bytes
    // taken from data; complete: set once header and body are whole. Returns 0, or
    // kDecodeBodyTooLarge (body never allocated up front; body bytes only appended as
    // they arrive).
    virtual int Decode(const uint8_t* data, uint32_t length, int32_t& consumed, bool& complete);

    // The 36 header bytes of PacketID / login_uuid (zero bytes included when stamped short).
    std::string GetPacketId() const;
    std::string GetLoginUuid() const;

    // A new acknowledgement of this request (header copied, direction 2, status "ok",
    // empty body, already encoded), or an empty pointer when this is not a request.
    DuRezoviz::SmartPtr<CQvDialPacketBase> MakeResponse() const;

    // The encoded bytes (valid after Encode/Build until the next Encode or destruction).
    const uint8_t* GetWireData() const;
    uint32_t GetWireSize() const;

    uint16_t GetDirection() const;
    void SetDirection(uint16_t direction);
    uint16_t GetBodyKind() const;
    void SetBodyKind(uint16_t kind);
    // The two status bytes as a 2-character string.
    std::string GetStatus() const;
    void SetStatus(const char two[2]);
    // body_len as the header holds it (on receipt: the announced length).
    uint32_t GetBodyLen() const;
    const std::string& GetBody() const;
    void SetBody(const std::string& body);

    // Copies at most 36 bytes into the field; a shorter value is zero-filled.
    void StampLoginUuid(const std::string& uuid);
    void StampPacketId(const std::string& id);
    // The 90-byte header image.
    const uint8_t* GetHeader() const;

protected:
    // Stamps a fresh PacketID from GenerateUUID.
    void StampNewPacketId();
    // The common tail of a JSON request's Build: takes the written body, stamps the login
    // UUID and a fresh PacketID, encodes.
    int FinishBuild(const std::string& body, const std::string& loginUuid);

private:
    friend class CDialPacketAssembler;
    // Prepares a packet that nobody else holds to be decoded into again, so the assembler
    // can take it for the next packet instead of allocating: nothing received, no wire
    // bytes, an empty body (keeping at most a small capacity).
    void ResetForReuse();
    // Decode's fast case, for a fresh packet whose header and body are all in data:
    // takes them in one step. False (nothing taken) when they are not all there or the
    // body is above the limit; Decode then handles the bytes.
    bool DecodeWhole(const uint8_t* data, uint32_t length, uint32_t& consumed) {
        if (length < DialWire::kHeaderSize) return false;
        const uint32_t bodyLen = DialWire::GetU32(data + DialWire::kBodyLenOffset);
        if (bodyLen > DialWire::kMaxBodySize || length - DialWire::kHeaderSize < bodyLen) return false;
        std::memcpy(m_header, data, DialWire::kHeaderSize);
        m_body.assign(reinterpret_cast<const char*>(data) + DialWire::kHeaderSize, bodyLen);
        m_received = static_cast<int32_t>(DialWire::kHeaderSize + bodyLen);
        consumed = static_cast<uint32_t>(DialWire::kHeaderSize) + bodyLen;
        return true;
    }

    uint8_t m_inlineWire[DialWire::kInlineWireSize];
    uint32_t m_wireSize;
    std::vector<uint8_t> m_largeWire;
    int32_t m_received;
    uint8_t m_header[DialWire::kHeaderSize];
    std::string m_body;
};

// Base of every request the client originates; adds nothing but the request direction,
// which each subclass's constructor sets.
class CQvDialPacketRequest : public CQvDialPacketBase {
public:
    CQvDialPacketRequest();
    ~CQvDialPacketRequest() override;
};

using DialPacketPtr = DuRezoviz::SmartPtr<CQvDialPacketBase>;
