#pragma once
// The Linux HTTP client's socket and TLS layer (HttpClient_posix.cpp, HttpTls_posix.cpp).
//
// TLS is OpenSSL, but libssl is never linked: it is loaded with dlopen by the first https
// request of the process, so a client that only ever posts over http maps neither libssl
// nor libcrypto (about 5 MB resident and a few milliseconds of start-up when they are
// initialised). Every TLS session drives OpenSSL through memory BIOs and does its own
// socket I/O, so each wait is bounded by the caller's deadline and no write can raise
// SIGPIPE.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace DuRezoviz {
namespace http_posix {

using Deadline = std::chrono::steady_clock::time_point;

// The outcome of one step: result 0, or a CHttpClient::Result with the platform's code for
// diagnostics (an errno value, or the OpenSSL code described at CHttpClient).
struct Status {
    int result = 0;
    int platform = 0;
    bool ok() const { return result == 0; }
};

// Plain socket I/O on a non-blocking socket, bounded by deadline: SendAll writes every byte
// (never raising SIGPIPE); RecvSome reads what is there, got = 0 at the end of the stream.
Status SendAll(int fd, const char* data, std::size_t size, Deadline deadline);
Status RecvSome(int fd, char* buf, std::size_t cap, Deadline deadline, std::size_t& got);

// Whether libssl is mapped into this process (only an https request loads it).
bool TlsLibraryLoaded();

// Trust the certificates of this PEM file instead of the system's store; "" restores the
// system's store. For tests, which cannot put their own authority into the system's store.
void SetTrustedCaFileForTests(const std::string& path);

// One TLS client session on a connected non-blocking socket.
class TlsSession {
public:
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Loads libssl if needed and runs the handshake, verifying the peer's certificate chain
    // against the trusted store and its name against host (a DNS name, or an IP address
    // without brackets). kErrTls when anything of that fails.
    Status Handshake(int fd, const std::string& host, Deadline deadline);
    Status Write(const char* data, std::size_t size, Deadline deadline);
    // got = 0 at the end of the stream.
    Status Read(char* buf, std::size_t cap, Deadline deadline, std::size_t& got);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace http_posix
}  // namespace DuRezoviz
