/*
 * Bounds socket waits by putting sockets into non-blocking mode and sleeping in select for short
 * slices until a deadline. Sending, receiving and accepting share one loop: look at the stop flag,
 * try, wait a slice, try again. Deadlines are absolute points on the steady clock, so retries and
 * partial transfers do not extend the total time. ConnSlot shares a handle between the serving
 * thread and the stopping thread under its mutex, but never closes it. On Windows a SocketInit
 * must be alive before any of the socket calls are made.
 */
#include "support/Net.h"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#endif

#include <algorithm>

namespace dctest {

namespace {

// A stop flag is looked at this often while a call waits.
const int kSliceMs = 20;

// The call failed only for now (no room, no data, a signal): wait and try again.
bool WouldBlock() {
#ifdef _WIN32
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

int MsLeft(Deadline deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and the deadline as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Waits one slice (at most) for s, or returns false when the deadline has passed or *stop
// is up. The callers try their call again after every slice rather than trusting the wait
// alone: a socket shut down here is not reported ready by every network stack.
bool WaitSlice(Sock s, bool forWrite, Deadline deadline, const std::atomic<bool>* stop) {
    if (stop && *stop) return false;
    const int left = MsLeft(deadline);
    if (left <= 0) return false;
    // With 50 ms left this waits at most 20 ms, with 7 ms left at most 7.
    WaitReady(s, std::min(left, kSliceMs), forWrite);
    return true;
}

}  // namespace

void CloseSock(Sock s) {
    if (s == kNoSock) return;
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

bool WaitReady(Sock s, int ms, bool forWrite) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000 us; tv_usec must stay below one million.
    tv.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(s) + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) > 0;
}

Deadline DeadlineIn(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

bool SetNonBlocking(Sock s) {
#ifdef _WIN32
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
#else
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

void ShutdownSock(Sock s) {
    if (s == kNoSock) return;
#ifdef _WIN32
    shutdown(s, SD_BOTH);
#else
    shutdown(s, SHUT_RDWR);
#endif
}

bool SendAll(Sock s, const char* data, size_t size, Deadline deadline, const std::atomic<bool>* stop) {
    if (s == kNoSock || !SetNonBlocking(s)) return false;
    size_t off = 0;
    while (off < size) {
        if (stop && *stop) return false;
        // The cap of 1 MiB keeps the length within int; a 3 MiB buffer takes at least three sends.
        const int part = static_cast<int>(std::min<size_t>(size - off, 1 << 20));
        const int n = send(s, data + off, part, kSendFlags);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        // WouldBlock reads the last error, which only a negative result sets, so zero is ruled out
        // first.
        if (n == 0 || !WouldBlock()) return false;
        // The deadline is consulted only when the socket has no room, so data it takes at once
        // still goes out after the deadline.
        if (!WaitSlice(s, true, deadline, stop)) return false;
    }
    return true;
}

bool SendAll(Sock s, const std::string& data, int ms, const std::atomic<bool>* stop) {
    return SendAll(s, data.data(), data.size(), DeadlineIn(ms), stop);
}

int RecvSome(Sock s, char* buf, size_t size, Deadline deadline, const std::atomic<bool>* stop) {
    if (s == kNoSock || !SetNonBlocking(s)) return -1;
    const int want = static_cast<int>(std::min<size_t>(size, 1 << 20));
    for (;;) {
        if (stop && *stop) return -1;
        // Receiving comes before the deadline check, so bytes already there are returned even when
        // the time is up.
        const int n = recv(s, buf, want, 0);
        if (n >= 0) return n;
        if (!WouldBlock()) return -1;
        if (!WaitSlice(s, false, deadline, stop)) return -1;
    }
}

Sock ConnectLoopback(int port, int ms) {
    Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSock) return kNoSock;
    if (!SetNonBlocking(s)) {
        CloseSock(s);
        return kNoSock;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
#ifdef _WIN32
    const bool pending = WSAGetLastError() == WSAEWOULDBLOCK;
#else
    // An interrupted connect carries on in the background, so it is awaited like one in progress.
    const bool pending = errno == EINPROGRESS || errno == EINTR;
#endif
    if (pending) {
        // Done when writable (connected) or failed: Winsock reports a failed connect
        // among the exceptions only, so both sets are watched.
        const Deadline deadline = DeadlineIn(ms);
        for (;;) {
            // select overwrites its sets, so they are rebuilt for every slice.
            fd_set wr, ex;
            FD_ZERO(&wr);
            FD_ZERO(&ex);
            FD_SET(s, &wr);
            FD_SET(s, &ex);
            const int left = std::min(MsLeft(deadline), kSliceMs);
            timeval tv{left / 1000, (left % 1000) * 1000};
            if (select(static_cast<int>(s) + 1, nullptr, &wr, &ex, &tv) > 0) break;
            if (MsLeft(deadline) == 0) {
                CloseSock(s);
                return kNoSock;
            }
        }
        // Waking up only means the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0) return s;
    }
    CloseSock(s);
    return kNoSock;
}

Sock AcceptWithin(Sock listener, int ms, const std::atomic<bool>* stop) {
    const Deadline deadline = DeadlineIn(ms);
    for (;;) {
        if (stop && *stop) return kNoSock;
        const int left = MsLeft(deadline);
        if (WaitReady(listener, std::min(left, kSliceMs))) break;
        // When no more than a slice was left, the wait just made covered it. With 50 ms the waits
        // are 20, 20 and 10; with 0 the listener is still polled once.
        if (left <= kSliceMs) return kNoSock;
    }
    Sock c = accept(listener, nullptr, nullptr);
    // Whether an accepted socket inherits the listener's mode depends on the platform, so it is
    // set explicitly.
    if (c != kNoSock && !SetNonBlocking(c)) {
        CloseSock(c);
        return kNoSock;
    }
    return c;
}

void ConnSlot::Set(Sock s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sock = s;
    // Both methods hold the lock, so whichever order Set and Cut run in, the connection is shut.
    if (m_cut) ShutdownSock(s);
}

void ConnSlot::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once closed, a handle's number may be reused; forgetting it first keeps a late Cut from
    // shutting an unrelated connection.
    m_sock = kNoSock;
}

void ConnSlot::Cut() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cut = true;
    ShutdownSock(m_sock);
}

#ifdef _WIN32
SocketInit::SocketInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
SocketInit::~SocketInit() { WSACleanup(); }
#else
SocketInit::SocketInit() = default;
SocketInit::~SocketInit() = default;
#endif

void NetEnvironment::SetUp() { m_init = new SocketInit(); }

void NetEnvironment::TearDown() {
    delete m_init;
    m_init = nullptr;
}

int ClosedPort() {
    // Declared before the socket, so Winsock outlives it even without a NetEnvironment.
    SocketInit net;
    Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSock) {
        ADD_FAILURE() << "no socket for a closed port";
        return 0;
    }
    sockaddr_in a{};
    // The port stays zero, which makes bind pick a free one; getsockname then reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    CloseSock(s);
    if (port == 0) ADD_FAILURE() << "no loopback port to leave closed";
    return port;
}

}  // namespace dctest
