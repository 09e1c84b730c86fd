#pragma once
// Helpers for the protocol tests: raw packet bytes, and a loopback peer with plain sockets
// that the test drives from its own thread (the client's non-blocking connect completes
// through the listen backlog, so no server thread is needed). Every wait is bounded: the
// peer's end is non-blocking and each send or read waits under a deadline.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "durezoviz/TcpClient.h"
#include "protocol/PacketFormat.h"
#include "support/LogCapture.h"
#include "support/Net.h"
#include "support/Wait.h"

namespace prototest {

using dctest::LogCapture;
using dctest::NetEnvironment;

// A raw header as a server would send it.
inline std::string RawHeader(uint16_t direction, uint32_t bodyLen, const std::string& loginUuid,
                             const std::string& packetId, uint16_t bodyKind = 1,
                             const char* status = "ok") {
    uint8_t h[DialWire::kHeaderSize] = {0};
    DialWire::PutU32(h + DialWire::kHeaderLenOffset, 90);
    h[DialWire::kVersionOffset] = 1;
    std::memcpy(h + DialWire::kLoginUuidOffset, loginUuid.data(), std::min<size_t>(36, loginUuid.size()));
    std::memcpy(h + DialWire::kPacketIdOffset, packetId.data(), std::min<size_t>(36, packetId.size()));
    DialWire::PutU16(h + DialWire::kDirectionOffset, direction);
    DialWire::PutU16(h + DialWire::kBodyKindOffset, bodyKind);
    h[DialWire::kStatusOffset] = static_cast<uint8_t>(status[0]);
    h[DialWire::kStatusOffset + 1] = static_cast<uint8_t>(status[1]);
    DialWire::PutU32(h + DialWire::kBodyLenOffset, bodyLen);
    return std::string(reinterpret_cast<const char*>(h), sizeof(h));
}

inline std::string RawPacket(uint16_t direction, const std::string& body, const std::string& loginUuid,
                             const std::string& packetId, uint16_t bodyKind = 1) {
    return RawHeader(direction, static_cast<uint32_t>(body.size()), loginUuid, packetId, bodyKind) + body;
}

inline const std::string kUuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kUuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kUuidC = "16fd2706-8baf-433b-82eb-8c7fada847da";

using dctest::CloseSock;
using dctest::kNoSock;
using dctest::Sock;
using dctest::WaitReady;

// A listening socket on 127.0.0.1 and the peer end of the one connection it accepts.
class LoopbackPeer {
public:
    explicit LoopbackPeer(int backlog = 4) {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listen, backlog);
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~LoopbackPeer() {
        ClosePeer();
        if (m_listen != kNoSock) CloseSock(m_listen);
    }
    int Port() const { return m_port; }
    // Stops listening: later connects to Port() are refused.
    void StopListening() {
        if (m_listen != kNoSock) CloseSock(m_listen);
        m_listen = kNoSock;
    }
    bool Accept(int ms = 5000) {
        m_peer = dctest::AcceptWithin(m_listen, ms);
        return m_peer != kNoSock;
    }
    bool SendAll(const std::string& bytes) { return dctest::SendAll(m_peer, bytes, 5000); }
    // Reads until want bytes arrived, the client closed, or ms passed.
    std::string Receive(size_t want, int ms = 5000) {
        std::string out;
        const dctest::Deadline end = dctest::DeadlineIn(ms);
        char buf[65536];
        while (out.size() < want) {
            const int n = dctest::RecvSome(m_peer, buf, std::min(sizeof(buf), want - out.size()), end);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void ClosePeer() {
        if (m_peer != kNoSock) CloseSock(m_peer);
        m_peer = kNoSock;
    }

private:
    Sock m_listen = kNoSock;
    Sock m_peer = kNoSock;
    int m_port = 0;
};

// Calls poll() until pred() holds or ms pass (1 ms apart). Returns pred().
template <class Poll, class Pred>
bool PumpUntil(Poll poll, Pred pred, int ms = 5000) {
    return dctest::WaitUntil(
        [&] {
            if (pred()) return true;
            poll();
            return false;
        },
        ms, 1);
}

}  // namespace prototest
