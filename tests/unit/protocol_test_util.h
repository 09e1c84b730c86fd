#pragma once
// Helpers for the protocol tests: a log-line recorder, raw packet bytes, and a loopback
// peer with plain sockets that the test drives from its own thread (the client's
// non-blocking connect completes through the listen backlog, so no server thread is
// needed). Every wait is bounded.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "durezoviz/Logger.h"
#include "durezoviz/TcpClient.h"
#include "protocol/PacketFormat.h"

namespace prototest {

// Records every log line written while it lives.
class LogCapture {
public:
    struct Line {
        DuRezoviz::CQvLogger::Level level;
        std::string text;
    };
    LogCapture() {
        m_id = DuRezoviz::CQvLogger::addObserver([this](DuRezoviz::CQvLogger::Level level, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(Line{level, text});
        });
    }
    ~LogCapture() { DuRezoviz::CQvLogger::removeObserver(m_id); }
    // Lines that start with prefix (all lines for an empty prefix).
    std::vector<Line> Lines(const std::string& prefix = "") const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Line> out;
        for (const Line& l : m_lines)
            if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    int m_id;
};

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

#ifdef _WIN32
using Sock = SOCKET;
const Sock kNoSock = INVALID_SOCKET;
inline void CloseSock(Sock s) { closesocket(s); }
#else
using Sock = int;
const Sock kNoSock = -1;
inline void CloseSock(Sock s) { close(s); }
#endif

// Waits up to ms for s to become readable (or writable).
inline bool WaitReady(Sock s, int ms, bool forWrite = false) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(s) + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr,
                  nullptr, &tv) > 0;
}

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
        if (!WaitReady(m_listen, ms)) return false;
        m_peer = accept(m_listen, nullptr, nullptr);
        return m_peer != kNoSock;
    }
    bool SendAll(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            if (!WaitReady(m_peer, 5000, true)) return false;
            const int n = send(m_peer, bytes.data() + off, static_cast<int>(bytes.size() - off), 0);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until want bytes arrived or ms passed.
    std::string Receive(size_t want, int ms = 5000) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[65536];
        while (out.size() < want && std::chrono::steady_clock::now() < end) {
            if (!WaitReady(m_peer, 50)) continue;
            const int n = recv(m_peer, buf, static_cast<int>(std::min(sizeof(buf), want - out.size())), 0);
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Winsock start-up for the whole test program.
class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DuRezoviz::ITPObject::Startup(); }
    void TearDown() override { DuRezoviz::ITPObject::Cleanup(); }
};

}  // namespace prototest
