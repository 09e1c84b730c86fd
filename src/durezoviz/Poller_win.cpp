#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "durezoviz/Poller.h"

namespace DuRezoviz {

// The wake-up handle is a UDP socket on 127.0.0.1 connected to itself: wake() sends one
// byte to it, so a plain select() over it and the watched socket waits for both.
// WSAStartup/WSACleanup are reference-counted by Winsock; each poller holds one count.
struct Poller::Impl {
    bool wsa = false;
    SOCKET wakeSock = INVALID_SOCKET;
    bool lost = false;
};

Poller::Poller() : m_impl(new Impl) {}

Poller::~Poller() {
    if (m_impl->wakeSock != INVALID_SOCKET) closesocket(m_impl->wakeSock);
    if (m_impl->wsa) WSACleanup();
    delete m_impl;
}

bool Poller::open() {
    if (m_impl->wakeSock != INVALID_SOCKET) return true;
    if (!m_impl->wsa) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        m_impl->wsa = true;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int len = sizeof a;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return false;
    }
    m_impl->wakeSock = s;
    return true;
}

void Poller::wake() {
    char b = 1;
    send(m_impl->wakeSock, &b, 1, 0);  // a full buffer still leaves the socket readable
}

bool Poller::wait(int64_t timeoutUs, SocketHandle s, bool readable, bool writable) {
    if (m_impl->wakeSock == INVALID_SOCKET) {
        int64_t us = timeoutUs < 0 || timeoutUs > 20000 ? 20000 : timeoutUs;
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return false;
    }
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(m_impl->wakeSock, &rd);
    const bool watch = s != kInvalidSocket && (readable || writable);
    const SOCKET ws = static_cast<SOCKET>(s);
    if (watch) {
        if (readable) FD_SET(ws, &rd);
        if (writable) FD_SET(ws, &wr);
        FD_SET(ws, &ex);  // a failed non-blocking connect is reported here
    }
    timeval tv;
    timeval* ptv = nullptr;
    if (timeoutUs >= 0) {
        int64_t us = timeoutUs;
        if (us > int64_t(24) * 3600 * 1000000) us = int64_t(24) * 3600 * 1000000;
        tv.tv_sec = static_cast<long>(us / 1000000);
        tv.tv_usec = static_cast<long>(us % 1000000);
        ptv = &tv;
    }
    int r = select(0, &rd, &wr, &ex, ptv);
    if (r == SOCKET_ERROR) {
        if (watch && WSAGetLastError() == WSAENOTSOCK) {
            m_impl->lost = true;  // closed while watched: stop watching, or every wait returns at once
            return false;
        }
        // Any other failure: do not turn it into a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    if (r == 0) return false;
    if (FD_ISSET(m_impl->wakeSock, &rd)) {
        char buf[64];
        while (recv(m_impl->wakeSock, buf, sizeof buf, 0) > 0) {
        }
    }
    if (watch && (FD_ISSET(ws, &rd) || FD_ISSET(ws, &wr) || FD_ISSET(ws, &ex))) return true;
    return false;
}

bool Poller::watchLost() {
    bool l = m_impl->lost;
    m_impl->lost = false;
    return l;
}

}  // namespace DuRezoviz
