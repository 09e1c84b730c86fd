/*
 * Implements the non-blocking TCP client operations over Winsock and select. Open starts Winsock
 * and builds the loopback socket that Wait selects on and Wake sends to; Shutdown undoes both, so
 * the other calls belong between the two. A connect begun by ConnectStart finishes in the
 * background: Wait reports its end, good or bad, as writable, and ConnectResult then fetches the
 * error code.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>

#include "caas/Net.h"

namespace caas {

namespace {
bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
}  // namespace

// The wake-up channel is a UDP socket on the loopback interface connected to itself:
// Wake() sends one datagram, Wait() selects on it together with the switch socket.
bool Net::Open(std::string& error) {
    if (m_started) return true;
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc != 0) {
        error = "WSAStartup: " + ErrorText(rc);
        return false;
    }
    SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int len = sizeof a;
    // Port 0 lets the system pick a free port, getsockname reads which one it was, and connecting
    // the socket to that address makes it take its own datagrams only. It must be non-blocking, or
    // the draining loop in Wait would hang once the queue is empty.
    if (u == INVALID_SOCKET || bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !setNonBlocking(u)) {
        // The error code is read before closesocket and WSACleanup, which could replace it.
        error = "wake-up socket: " + ErrorText(WSAGetLastError());
        if (u != INVALID_SOCKET) closesocket(u);
        WSACleanup();
        return false;
    }
    m_wakeRead = m_wakeWrite = static_cast<Sock>(u);
    m_started = true;
    return true;
}

void Net::Shutdown() {
    if (!m_started) return;
    // Both members hold the same socket, so it is closed once.
    closesocket(static_cast<SOCKET>(m_wakeRead));
    m_wakeRead = m_wakeWrite = kInvalid;
    m_started = false;
    WSACleanup();
}

Net::Sock Net::ConnectStart(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        error = "cannot resolve " + host + ": " + ErrorText(rc);
        return kInvalid;
    }
    SOCKET s = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "socket: " + ErrorText(WSAGetLastError());
        freeaddrinfo(res);
        return kInvalid;
    }
    setNonBlocking(s);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    rc = connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen));
    freeaddrinfo(res);
    if (rc != 0) {
        int err = WSAGetLastError();
        // WSAEWOULDBLOCK is the normal result of a non-blocking connect: it is still in progress,
        // and the socket goes back to the caller.
        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
            error = "connect: " + ErrorText(err);
            closesocket(s);
            return kInvalid;
        }
    }
    return static_cast<Sock>(s);
}

int Net::ConnectResult(Sock s) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return WSAGetLastError();
    return err;
}

long Net::Send(Sock s, const char* data, size_t len) {
    // Winsock takes the length as an int, so one call offers at most 65536 bytes. Of 100000 bytes
    // the caller gets back a count of 65536 or less and sends the rest with further calls.
    int n = send(static_cast<SOCKET>(s), data, static_cast<int>(len > 65536 ? 65536 : len), 0);
    if (n >= 0) return n;
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return -1;
    return -2;
}

long Net::Recv(Sock s, char* data, size_t len) {
    int n = recv(static_cast<SOCKET>(s), data, static_cast<int>(len > 65536 ? 65536 : len), 0);
    if (n >= 0) return n;
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return -1;
    return -2;
}

void Net::Close(Sock s) {
    if (s != kInvalid) closesocket(static_cast<SOCKET>(s));
}

void Net::Wait(Sock s, bool wantRead, bool wantWrite, int timeoutMs, bool& readable, bool& writable) {
    readable = writable = false;
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    SOCKET wake = static_cast<SOCKET>(m_wakeRead);
    SOCKET sock = static_cast<SOCKET>(s);
    FD_SET(wake, &rd);
    bool useSock = s != kInvalid && (wantRead || wantWrite);
    if (useSock) {
        if (wantRead) FD_SET(sock, &rd);
        if (wantWrite) {
            FD_SET(sock, &wr);
            FD_SET(sock, &ex);  // a failed non-blocking connect is reported here
        }
    }
    timeval tv;
    timeval* ptv = nullptr;
    // A negative time-out leaves ptv null, and select then waits without limit. Otherwise 1500 ms,
    // for example, becomes 1 s and 500000 microseconds.
    if (timeoutMs >= 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        ptv = &tv;
    }
    // Winsock ignores the first argument. On return the sets hold only the sockets that are ready.
    int rc = select(0, &rd, &wr, &ex, ptv);
    if (rc <= 0) return;
    if (FD_ISSET(wake, &rd)) {
        char buf[64];
        // Several Wake calls may have queued several datagrams; all are taken, so that old ones do
        // not end the next Wait.
        while (recv(wake, buf, sizeof buf, 0) > 0) {
        }
    }
    if (useSock) {
        readable = wantRead && FD_ISSET(sock, &rd);
        // A failed connect counts as writable too, so that the caller goes on to ConnectResult and
        // finds the error there.
        writable = wantWrite && (FD_ISSET(sock, &wr) || FD_ISSET(sock, &ex));
    }
}

void Net::Wake() {
    if (!m_started) return;
    char c = 1;
    send(static_cast<SOCKET>(m_wakeWrite), &c, 1, 0);
}

std::string Net::ErrorText(int code) {
    char buf[32];
    // Gives the bare number, such as "error 10061".
    std::snprintf(buf, sizeof buf, "error %d", code);
    return buf;
}

}  // namespace caas
