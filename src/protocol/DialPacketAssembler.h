#pragma once
// CDialPacketAssembler: cuts the received byte stream of one connection into packets.
// A chunk may finish the packet begun by earlier chunks, carry any number of whole
// packets and end inside a new one (inside its header included).
//
// Thread rules: Feed and Reset are called on one thread, the one on which the TCP client
// delivers its callbacks (the dial module's thread). OnPacket runs synchronously inside
// Feed, in stream order. The assembler holds each packet only for the OnPacket call; a
// listener that keeps it takes its own SmartPtr reference.
//
// A header announcing a body above DialWire::kMaxBodySize puts the assembler in the
// overflowed state: that packet is dropped, every later byte is ignored until Reset
// (the owner is expected to close the connection; the stream cannot be resynchronised).
#include <cstdint>

#include "protocol/DialPacket.h"

class IQvDialPacketListener {
public:
    virtual ~IQvDialPacketListener() {}
    // link: the assembler's link number (1); reserved: always 0.
    virtual int OnPacket(int link, int reserved, CQvDialPacketBase* packet) = 0;
    // The connection closed; both values are passed through from the socket layer.
    virtual int OnClose(int a, int b) { (void)a; (void)b; return 0; }
    virtual int OnEvent(int a, int b, int c) { (void)a; (void)b; (void)c; return 0; }
    // The outcome of CNginxTcpClient::Connect(), once per started attempt, on the thread
    // that polls the client: 0 connected (the connection takes sends now), -1 every
    // configured address failed. Not delivered for an attempt ended by Close() or by a
    // new Connect().
    virtual int OnConnect(int result) { (void)result; return 0; }
};

class CDialPacketAssembler {
public:
    // listener: not owned; must outlive the assembler.
    CDialPacketAssembler(int link, IQvDialPacketListener* listener);
    ~CDialPacketAssembler();
    CDialPacketAssembler(const CDialPacketAssembler&) = delete;
    CDialPacketAssembler& operator=(const CDialPacketAssembler&) = delete;

    // Takes one received chunk (len 0 is a no-op) and delivers every packet it completes.
    void Feed(const uint8_t* data, uint32_t len);
    // Drops the partial packet and clears the overflowed state (before each connection).
    void Reset();
    // True after a header announced an oversize body, until Reset.
    bool Overflowed() const { return m_overflowed; }
    // The body_len that caused the overflow (0 when not overflowed).
    uint32_t OverflowBodyLen() const { return m_overflowBodyLen; }
    // True while a packet has begun to arrive but is not complete.
    bool HasPartial() const { return !m_partial.isNull(); }

private:
    // Lets packet take bytes from data. Returns the bytes it took, or -1 after an overflow.
    int32_t Take(CQvDialPacketBase* packet, const uint8_t* data, uint32_t len, bool& complete);
    // A packet with one count owned by the caller: the spare one, or a new one.
    CQvDialPacketBase* NewPacket();
    // Gives up the caller's count. A packet no listener kept becomes the spare.
    void Done(CQvDialPacketBase* packet);

    int m_link;
    IQvDialPacketListener* m_listener;
    DialPacketPtr m_partial;
    // A delivered packet nobody kept, ready for the next one (one count owned here).
    CQvDialPacketBase* m_spare;
    bool m_overflowed;
    uint32_t m_overflowBodyLen;
    // Bumped by Reset: a Reset from inside OnPacket ends the current Feed, since the rest
    // of the chunk belongs to the stream that was just abandoned.
    uint32_t m_generation;
};
