// POSIX socket primitives of TPTCPClient.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "durezoviz/TcpClient.h"

namespace DuRezoviz {
namespace tcp_platform {

// POSIX sockets need no process-wide set-up, so there is nothing here that can fail or need
// undoing.
int Startup() { return 0; }
void Cleanup() {}

SocketHandle OpenStream() {
    // Both flags are set by the socket call itself, so no other thread can fork and exec in
    // between and pass the descriptor on to a child.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return kInvalidSocket;
    int one = 1;
    // Packets are small and latency matters (acknowledgements): no Nagle delay.
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

void CloseSocket(SocketHandle s) {
    if (s != kInvalidSocket) ::close(s);
}

void ShutdownBoth(SocketHandle s) {
    if (s != kInvalidSocket) ::shutdown(s, SHUT_RDWR);
}

// Serves both connect paths: errno from an immediate failure and SO_ERROR from a later one. For
// example ECONNREFUSED gives -3, while ENETUNREACH falls to the default, -5.
static int MapConnectError(int err) {
    switch (err) {
        case 0: return TP_OK;
        case ECONNREFUSED: return TP_ERR_REFUSED;
        case ETIMEDOUT: return TP_ERR_TIMEOUT;
        default: return TP_ERR_CONNECT;
    }
}

int StartConnect(SocketHandle s, uint32_t ipv4NetOrder, uint16_t port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4NetOrder;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return TP_OK;
    // EINTR: the connect goes on in the background, exactly as with EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) return kConnectPending;
    return MapConnectError(errno);
}

int ConnectStatus(SocketHandle s) {
    pollfd p;
    p.fd = s;
    p.events = POLLOUT;
    p.revents = 0;
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return TP_ERR_CONNECT;
    if (n == 0) return kConnectPending;
    int err = 0;
    socklen_t len = sizeof(err);
    // poll only tells that the attempt ended; SO_ERROR tells how. Reading it also clears it, so
    // the caller must act on the first result.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return TP_ERR_CONNECT;
    // A hang-up or error flag with no error code left is still a failure; without this test
    // MapConnectError(0) would report TP_OK.
    if (err == 0 && (p.revents & (POLLERR | POLLHUP))) return TP_ERR_CONNECT;
    return MapConnectError(err);
}

int SendSome(SocketHandle s, const uint8_t* data, uint32_t len) {
    for (;;) {
        // May take fewer than len bytes, so the caller must resume from the returned count. A
        // broken connection gives EPIPE, hence kIoError, instead of the signal.
        const ssize_t n = ::send(s, data, len, MSG_NOSIGNAL);
        if (n >= 0) return n == 0 ? kIoWouldBlock : static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kIoWouldBlock;
        return kIoError;
    }
}

int RecvSome(SocketHandle s, uint8_t* buf, uint32_t len) {
    for (;;) {
        const ssize_t n = ::recv(s, buf, len, 0);
        // 0 means end of stream only if len is above 0, since a zero-length recv also returns 0.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kIoWouldBlock;
        return kIoError;
    }
}

bool ParseIpv4(const char* text, uint32_t& ipv4NetOrder) {
    in_addr a;
    // Only a full dotted quad returns 1: "10.0.0" is refused and leaves ipv4NetOrder untouched.
    if (::inet_pton(AF_INET, text, &a) != 1) return false;
    ipv4NetOrder = a.s_addr;
    return true;
}

}  // namespace tcp_platform
}  // namespace DuRezoviz
