// Winsock primitives of TPTCPClient.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "durezoviz/TcpClient.h"

namespace DuRezoviz {
namespace tcp_platform {

// Requests Winsock 2.2. Winsock counts successful start-ups, so each one needs its own Cleanup,
// and a failed one needs none.
int Startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

void Cleanup() { WSACleanup(); }

SocketHandle OpenStream() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // A child process that inherited the handle would keep the connection open after this process
    // had closed its own.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        // The caller gets no handle to release, so the socket has to be closed before this return.
        // Handing it out still blocking would stall the polling thread in connect, send or recv.
        return kInvalidSocket;
    }
    BOOL one = TRUE;
    // Packets are small and latency matters (acknowledgements): no Nagle delay.
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    return static_cast<SocketHandle>(s);
}

void CloseSocket(SocketHandle s) {
    if (s != kInvalidSocket) ::closesocket(static_cast<SOCKET>(s));
}

void ShutdownBoth(SocketHandle s) {
    if (s != kInvalidSocket) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

static int MapConnectError(int err) {
    switch (err) {
        case 0: return TP_OK;
        case WSAECONNREFUSED: return TP_ERR_REFUSED;
        case WSAETIMEDOUT: return TP_ERR_TIMEOUT;
        default: return TP_ERR_CONNECT;
    }
}

int StartConnect(SocketHandle handle, uint32_t ipv4NetOrder, uint16_t port) {
    SOCKET s = static_cast<SOCKET>(handle);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4NetOrder;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return TP_OK;
    const int err = WSAGetLastError();
    // WSAEWOULDBLOCK is Winsock's normal answer for a non-blocking connect that has begun, where
    // POSIX gives EINPROGRESS.
    if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return kConnectPending;
    return MapConnectError(err);
}

int ConnectStatus(SocketHandle handle) {
    SOCKET s = static_cast<SOCKET>(handle);
    // A finished non-blocking connect is reported in the write set, a failed one in the
    // except set.
    fd_set wfds, efds;
    FD_ZERO(&wfds);
    FD_ZERO(&efds);
    // select overwrites both sets with the sockets that are ready, so they are filled anew on each
    // call.
    FD_SET(s, &wfds);
    FD_SET(s, &efds);
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    // The zero timeval makes this a pure poll; a null pointer would wait without limit. Winsock
    // ignores the first argument.
    const int n = ::select(0, nullptr, &wfds, &efds, &tv);
    if (n == 0) return kConnectPending;
    if (n < 0) return TP_ERR_CONNECT;
    int soError = 0;
    int len = sizeof(soError);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
        return TP_ERR_CONNECT;
    // The except set alone proves failure. With soError 0 the mapping below would return TP_OK for
    // a connect that failed.
    if (FD_ISSET(s, &efds) && soError == 0) return TP_ERR_CONNECT;
    return MapConnectError(soError);
}

int SendSome(SocketHandle s, const uint8_t* data, uint32_t len) {
    // May send only part of the data: 1000 of 4000 bytes returns 1000, and the caller must offer
    // the other 3000 again.
    const int n = ::send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data),
                         static_cast<int>(len), 0);
    if (n > 0) return n;
    if (n == 0) return kIoWouldBlock;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kIoWouldBlock : kIoError;
}

int RecvSome(SocketHandle s, uint8_t* buf, uint32_t len) {
    const int n = ::recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
    // 0, the peer's orderly close, is passed on as it is. A reset arrives as a negative result and
    // becomes kIoError.
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kIoWouldBlock : kIoError;
}

bool ParseIpv4(const char* text, uint32_t& ipv4NetOrder) {
    IN_ADDR a;
    // inet_pton gives 0 for malformed text and -1 on error; both count as no address, and
    // ipv4NetOrder stays unchanged.
    if (::inet_pton(AF_INET, text, &a) != 1) return false;
    ipv4NetOrder = a.S_un.S_addr;
    return true;
}

}  // namespace tcp_platform
}  // namespace DuRezoviz
