#include "protocol/DialPacketAssembler.h"

CDialPacketAssembler::CDialPacketAssembler(int link, IQvDialPacketListener* listener)
    : m_link(link), m_listener(listener), m_spare(nullptr), m_overflowed(false), m_overflowBodyLen(0),
      m_generation(0) {}

CDialPacketAssembler::~CDialPacketAssembler() {
    if (m_spare) m_spare->Release();
}

void CDialPacketAssembler::Reset() {
    m_partial = nullptr;
    m_overflowed = false;
    m_overflowBodyLen = 0;
    ++m_generation;
}

CQvDialPacketBase* CDialPacketAssembler::NewPacket() {
    CQvDialPacketBase* p = m_spare;
    if (p) {
        m_spare = nullptr;
        return p;
    }
    p = new CQvDialPacketBase();
    p->AddRef();
    return p;
}

void CDialPacketAssembler::Done(CQvDialPacketBase* p) {
    // A count of 1 is ours alone: nobody else can take a new one from it.
    if (m_spare == nullptr && p->RefCount() == 1) {
        p->ResetForReuse();
        m_spare = p;
        return;
    }
    p->Release();
}

int32_t CDialPacketAssembler::Take(CQvDialPacketBase* packet, const uint8_t* data, uint32_t len,
                                   bool& complete) {
    int32_t consumed = 0;
    complete = false;
    if (packet->Decode(data, len, consumed, complete) != 0) {
        m_overflowed = true;
        m_overflowBodyLen = packet->GetBodyLen();
        m_partial = nullptr;
        return -1;
    }
    return consumed;
}

void CDialPacketAssembler::Feed(const uint8_t* data, uint32_t len) {
    if (m_overflowed || data == nullptr) return;
    const uint32_t generation = m_generation;
    uint32_t pos = 0;
    while (pos < len) {
        // The common case: no partial packet and the next one whole in this chunk.
        if (m_partial.isNull()) {
            CQvDialPacketBase* packet = NewPacket();
            uint32_t taken = 0;
            if (packet->DecodeWhole(data + pos, len - pos, taken)) {
                pos += taken;
                if (m_listener) m_listener->OnPacket(m_link, 0, packet);
                Done(packet);
                if (generation != m_generation) return;
                continue;
            }
            Done(packet);  // untouched: back to the spare slot
        }
        // Continue the partial packet, or start a new one. The count taken here is given
        // up (Done) once the listener has seen the packet.
        CQvDialPacketBase* packet;
        if (!m_partial.isNull()) {
            packet = m_partial.get();
            packet->AddRef();
        } else {
            packet = NewPacket();
        }
        bool complete = false;
        const int32_t taken = Take(packet, data + pos, len - pos, complete);
        if (taken < 0) {
            packet->Release();
            return;
        }
        pos += static_cast<uint32_t>(taken);
        if (!complete) {
            // Decode takes every byte it is offered until the packet is whole.
            m_partial = packet;
            packet->Release();
            return;
        }
        m_partial = nullptr;
        if (m_listener) m_listener->OnPacket(m_link, 0, packet);
        Done(packet);
        if (generation != m_generation) return;
    }
}
