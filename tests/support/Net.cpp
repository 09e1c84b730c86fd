#include "support/Net.h"

namespace dctest {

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
    tv.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(s) + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) > 0;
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
    SocketInit net;
    Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSock) {
        ADD_FAILURE() << "no socket for a closed port";
        return 0;
    }
    sockaddr_in a{};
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
