#pragma once
// Plain sockets for the tests' own peers and clients: one handle type on both platforms,
// Winsock start-up (a no-op elsewhere), a loopback port that refuses connections, and the
// bounded I/O every test server and peer uses. No call here waits longer than the time it
// is given: a peer that went away (or a network stack that never reports it, as Wine can
// for a blocking send) costs the test a time-out, never a hang.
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace dctest {

#ifdef _WIN32
using Sock = SOCKET;
const Sock kNoSock = INVALID_SOCKET;
const int kSendFlags = 0;
#else
using Sock = int;
const Sock kNoSock = -1;
const int kSendFlags = MSG_NOSIGNAL;  // a peer that hung up must not end the test by SIGPIPE
#endif

void CloseSock(Sock s);

// Waits up to ms for s to become readable (or writable); false on time-out or error.
bool WaitReady(Sock s, int ms, bool forWrite = false);

using Deadline = std::chrono::steady_clock::time_point;

// The time ms milliseconds from now.
Deadline DeadlineIn(int ms);

// Puts s into non-blocking mode; false when the platform refuses.
bool SetNonBlocking(Sock s);

// Shuts down both directions of s without closing it: waits on it end at once, here and
// at the peer. Harmless on kNoSock or a socket that is already shut.
void ShutdownSock(Sock s);

// Sends all of data: s is made non-blocking and each part goes out once the socket has
// room. False when the peer is gone, on an error, at the deadline, or (checked every few
// milliseconds) as soon as *stop is true; how much went out is then unknown.
bool SendAll(Sock s, const char* data, size_t size, Deadline deadline, const std::atomic<bool>* stop = nullptr);
bool SendAll(Sock s, const std::string& data, int ms, const std::atomic<bool>* stop = nullptr);

// Receives what arrives first, up to size bytes: s is made non-blocking, and the wait
// ends at the deadline or when *stop turns true. The byte count; 0 at the end of the
// stream (the peer closed, or the connection was cut here); -1 on an error, at the
// deadline or on stop.
int RecvSome(Sock s, char* buf, size_t size, Deadline deadline, const std::atomic<bool>* stop = nullptr);

// A TCP connection to 127.0.0.1:port made within ms, non-blocking; kNoSock when it was
// refused or not made in time.
Sock ConnectLoopback(int port, int ms);

// Accepts one connection on listener within ms (or until *stop), non-blocking;
// kNoSock otherwise.
Sock AcceptWithin(Sock listener, int ms, const std::atomic<bool>* stop = nullptr);

// The connection a server thread is serving, kept where the thread that stops the server
// can cut it: the destructor shuts it down before joining, so whatever the serving
// thread waits for on it ends now. Set and Clear on the serving thread (Clear before it
// closes the socket), Cut on any.
class ConnSlot {
public:
    void Set(Sock s);
    void Clear();
    void Cut();

private:
    std::mutex m_mutex;
    Sock m_sock = kNoSock;
    bool m_cut = false;  // once cut, a connection set later is shut at once
};

// Winsock is started while one of these lives (Windows counts start-ups, so any number may
// live at once, on any thread). Elsewhere it does nothing.
class SocketInit {
public:
    SocketInit();
    ~SocketInit();
    SocketInit(const SocketInit&) = delete;
    SocketInit& operator=(const SocketInit&) = delete;
};

// Sockets for a whole test program, for code that expects the process to have started
// them (as the main module does):
//     const auto* kNet = ::testing::AddGlobalTestEnvironment(new dctest::NetEnvironment);
class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    SocketInit* m_init = nullptr;
};

// A TCP port on 127.0.0.1 where nothing listens: bound, read back and closed again, so a
// connect to it is refused (unless something else takes the port in the meantime).
int ClosedPort();

}  // namespace dctest
