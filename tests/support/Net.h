#pragma once
// Plain sockets for the tests' own peers and clients: one handle type on both platforms,
// Winsock start-up (a no-op elsewhere) and a loopback port that refuses connections.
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
