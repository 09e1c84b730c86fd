#pragma once
// The few socket operations the switch engine needs, over POSIX sockets or Winsock.
// All sockets are non-blocking. A Net object is used by one thread (the engine's), except
// Wake(), which is safe from any thread.
#include <cstdint>
#include <string>

namespace caas {

class Net {
public:
#ifdef _WIN32
    using Sock = uintptr_t;
    static constexpr Sock kInvalid = ~static_cast<uintptr_t>(0);
#else
    using Sock = int;
    static constexpr Sock kInvalid = -1;
#endif

    // Starts the socket layer (Winsock) and the wake-up channel. False with error set.
    bool Open(std::string& error);
    void Shutdown();
    ~Net() { Shutdown(); }

    // Begins a connect to host:port (IPv4). Returns the socket, with the connect finished or
    // in progress; kInvalid with error set when it failed at once.
    Sock ConnectStart(const std::string& host, int port, std::string& error);
    // After the socket turned writable: 0 when connected, else the system error code.
    int ConnectResult(Sock s);
    // Bytes sent (>= 0), -1 when the socket would block, -2 on error.
    long Send(Sock s, const char* data, size_t len);
    // Bytes received (> 0), 0 when the peer closed, -1 when it would block, -2 on error.
    long Recv(Sock s, char* data, size_t len);
    void Close(Sock s);

    // Waits up to timeoutMs (-1: no limit) for s (if valid) to become readable (wantRead) or
    // writable (wantWrite), or for Wake(). Sets the flags of what happened; the wake-up is
    // drained before returning.
    void Wait(Sock s, bool wantRead, bool wantWrite, int timeoutMs, bool& readable, bool& writable);
    // Makes the current or next Wait return at once. Safe from any thread.
    void Wake();

    static std::string ErrorText(int code);

private:
    bool m_started = false;
    Sock m_wakeRead = kInvalid;
    Sock m_wakeWrite = kInvalid;
};

}  // namespace caas
