// CHttpClient on POSIX sockets: one HTTP/1.1 exchange per request on a connection of its
// own, so no connection or state carries over between attempts (a login attempt every few
// seconds does not need keep-alive). https runs over OpenSSL, which is loaded only when the
// first https request is made (OpenSsl_posix.h): a client that only speaks plain HTTP
// never maps libssl or libcrypto.
//
// Redirects are not followed here: each answer's status and Location go back to the loop
// of Post (HttpClient.cpp), which applies the same rules as the WinHTTP client. The URL
// comes taken apart (HttpUrl.h); the answer's bytes go through HttpResponseParser.
//
// Time limits: name resolution, TCP connect and the TLS handshake together stay within the
// connect time-out; every wait of the exchange (connect, handshake, send, receive) stops at
// the deadline of the whole Post, and the deadline is looked at before every read and write
// too, so a peer that always has bytes ready (a flood of 1xx answers, an endless drip)
// cannot keep the exchange going past it. Time is the client's clock (SetClock).
//
// Every failure carries its words (Failure::text) up to LastErrorText: the certificate
// check's reason, OpenSSL's, the system's, the parser's.
#include "durezoviz/HttpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "durezoviz/Clock.h"
#include "durezoviz/HelperLookup.h"
#include "durezoviz/HttpProxy.h"
#include "durezoviz/HttpResponseParser.h"
#include "durezoviz/HttpUrl.h"
#include "durezoviz/OpenSsl_posix.h"

namespace DuRezoviz {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
const char* const kSystemCaDir = "/etc/ssl/certs";

// The clock of one request: the client's (SetClock), or the steady clock.
class TimeSource {
public:
    explicit TimeSource(IMonotonicClock* clock) : m_clock(clock) {}
    Clock::time_point Now() const {
        if (!m_clock) return Clock::now();
        return Clock::time_point(std::chrono::microseconds(m_clock->now().toMicroSeconds()));
    }
    bool Passed(Clock::time_point until) const { return Now() >= until; }
    // Milliseconds until until, rounded up; 0 once it has passed.
    int MsLeft(Clock::time_point until) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Now()).count();
        if (left <= 0) return 0;
        return left >= 0x7fffffff ? 0x7fffffff : static_cast<int>(left) + 1;
    }
    // until on the steady clock, for waits that measure on it (HelperLookup).
    Clock::time_point OnSteadyClock(Clock::time_point until) const {
        return Clock::now() + std::chrono::milliseconds(MsLeft(until));
    }

private:
    IMonotonicClock* m_clock;
};

// One failure of a request: the Result, the platform's code for LastPlatformError and
// what the platform said about it, for LastErrorText.
struct Failure {
    int result;
    int code;
    std::string text;
};

std::string SystemText(int err) {
    char buf[128];
    // The GNU strerror_r returns its text (in buf or a static string).
    return strerror_r(err, buf, sizeof(buf));
}

// getaddrinfo's answer; its list is freed with it.
struct Addresses {
    struct Free {
        void operator()(addrinfo* list) const { freeaddrinfo(list); }
    };
    int rc = EAI_NONAME;
    std::unique_ptr<addrinfo, Free> list;
};

// getaddrinfo has no time limit of its own, so a name that needs a look-up is looked up on
// a helper thread and waited for until the limit (HelperLookup.h); a look-up given up on
// finishes on its own and frees its answer.
bool Resolve(const HttpUrl& t, Clock::time_point until, const TimeSource& time, Addresses& found,
             Failure& fail) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (t.ipLiteral ? AI_NUMERICHOST : AI_ADDRCONFIG);
    const std::string host = t.host;
    const std::string port = std::to_string(t.port);
    auto lookUp = [hints, host, port] {
        Addresses a;
        addrinfo* list = nullptr;
        a.rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        a.list.reset(a.rc == 0 ? list : nullptr);
        return a;
    };
    if (t.ipLiteral) {
        found = lookUp();  // an address: nothing to wait for
    } else {
        HelperLookup<Addresses> helper;
        if (!helper.Start(lookUp)) {
            fail = {CHttpClient::kErrInit, EAGAIN, "no thread for the name look-up"};
            return false;
        }
        if (!helper.Wait(time.OnSteadyClock(until), found)) {
            fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "looking up " + t.host};
            return false;
        }
    }
    if (found.rc != 0 || !found.list) {
        const int rc = found.rc != 0 ? found.rc : EAI_NONAME;
        fail = {CHttpClient::kErrResolve, rc, t.host + ": " + gai_strerror(rc)};
        return false;
    }
    return true;
}

// Waits until fd is ready for events or until passes; false on the limit.
bool WaitFor(int fd, short events, Clock::time_point until, const TimeSource& time) {
    for (;;) {
        const int ms = time.MsLeft(until);
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next call on fd reports the error
    }
}

// Connects to the addresses in turn. Each but the last gets half of the time left, so an
// address that never answers leaves time for the next one.
int Connect(const addrinfo* list, Clock::time_point until, const TimeSource& time, Failure& fail) {
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        const auto now = time.Now();
        if (now >= until) break;
        const Clock::time_point mine = a->ai_next ? now + (until - now) / 2 : until;
        const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (!WaitFor(fd, POLLOUT, mine, time)) {
                close(fd);
                lastError = ETIMEDOUT;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc != 0) {
            lastError = errno;
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }
    if (lastError == ETIMEDOUT || time.Passed(until)) {
        fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "connecting"};
    } else {
        fail = {CHttpClient::kErrConnect, lastError, SystemText(lastError)};
    }
    return -1;
}

// SIGPIPE blocked on this thread while OpenSSL writes to a socket whose peer may be gone
// (its socket writes cannot pass MSG_NOSIGNAL); a SIGPIPE raised meanwhile is taken off.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!m_wasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                sigtimedwait(&m_set, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_wasPending = false;
};

// The connection of one request: a socket, with TLS on it for https. Reads and writes
// wait at most until the deadline of the whole exchange.
class Connection {
public:
    Connection(int fd, Clock::time_point deadline, const TimeSource& time)
        : m_fd(fd), m_deadline(deadline), m_time(time) {}
    ~Connection() {
        if (m_ssl) m_api->SSL_free(m_ssl);
        if (m_ctx) m_api->SSL_CTX_free(m_ctx);
        if (m_fd >= 0) close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The limit of the reads and writes from now on.
    void SetDeadline(Clock::time_point deadline) { m_deadline = deadline; }

    // The TLS handshake, with the peer's certificate checked against the trusted
    // certificates and the host name (or address) of the URL, before until.
    bool StartTls(const HttpUrl& t, Clock::time_point until, Failure& fail) {
        m_api = LoadOpenSsl();
        if (!m_api) {
            fail = {CHttpClient::kErrInit, ELIBACC, "libssl.so.3 could not be loaded"};
            return false;
        }
        const OpenSslApi& o = *m_api;
        o.ERR_clear_error();
        m_ctx = o.SSL_CTX_new(o.TLS_client_method());
        if (!m_ctx) {
            fail = {CHttpClient::kErrInit, ENOMEM, OpenSslText()};
            return false;
        }
        // TLS 1.2 at least, whatever the system's configuration allows. An end of the stream
        // without close_notify stays an error (OpenSSL's default; Receive tells it apart):
        // it may be an attacker cutting a body that runs until the close.
        if (o.SSL_CTX_ctrl(m_ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
            fail = {CHttpClient::kErrInit, EPROTO, "TLS 1.2 could not be required: " + OpenSslText()};
            return false;
        }
        const std::string testFile = TrustedCertificatesFileForTests();
        const int loaded = testFile.empty()
                               ? o.SSL_CTX_load_verify_locations(m_ctx, kSystemCaFile, kSystemCaDir)
                               : o.SSL_CTX_load_verify_locations(m_ctx, testFile.c_str(), nullptr);
        if (loaded != 1) {
            fail = {CHttpClient::kErrTls, EPROTO, "trusted certificates could not be loaded"};
            return false;
        }
        o.SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = o.SSL_new(m_ctx);
        if (!m_ssl || o.SSL_set_fd(m_ssl, m_fd) != 1) {
            fail = {CHttpClient::kErrInit, ENOMEM, OpenSslText()};
            return false;
        }
        X509_VERIFY_PARAM* param = o.SSL_get0_param(m_ssl);
        bool named = false;
        if (t.ipLiteral) {
            named = o.X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1;
        } else {
            o.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = o.X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1 &&
                    o.SSL_ctrl(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                               const_cast<char*>(t.host.c_str())) == 1;
        }
        if (!named) {
            fail = {CHttpClient::kErrInit, EINVAL, "the host name could not be set for the certificate check"};
            return false;
        }
        for (;;) {
            o.ERR_clear_error();
            errno = 0;
            const int rc = o.SSL_connect(m_ssl);
            if (rc == 1) return true;
            const int e = o.SSL_get_error(m_ssl, rc);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!WaitFor(m_fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, m_time)) {
                    fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "TLS handshake"};
                    return false;
                }
                continue;
            }
            const long verify = o.SSL_get_verify_result(m_ssl);
            if (verify != X509_V_OK) {
                const char* why = o.X509_verify_cert_error_string(verify);
                fail = {CHttpClient::kErrTls, static_cast<int>(verify),
                        std::string("certificate: ") + (why ? why : "?") + " (X509 error " +
                            std::to_string(verify) + ")"};
            } else {
                const int err = errno;
                std::string why = OpenSslText();
                if (why.empty()) why = err ? SystemText(err) : "connection closed during the handshake";
                fail = {CHttpClient::kErrTls, err ? err : EPROTO, why};
            }
            return false;
        }
    }

    // Sends all of data; false with fail set otherwise.
    bool Send(const char* data, std::size_t size, Failure& fail) {
        while (size > 0) {
            if (m_time.Passed(m_deadline)) {
                fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "sending the request"};
                return false;
            }
            const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
            int n;
            int want = POLLOUT;
            if (m_ssl) {
                m_api->ERR_clear_error();
                n = m_api->SSL_write(m_ssl, data, chunk);
                if (n <= 0) {
                    const int e = m_api->SSL_get_error(m_ssl, n);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                        const int err = errno;
                        std::string why = OpenSslText();
                        if (why.empty()) why = err ? SystemText(err) : "TLS write failed";
                        fail = {CHttpClient::kErrTransport, err ? err : EPROTO, "sending: " + why};
                        return false;
                    }
                    want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                }
            } else {
                n = static_cast<int>(send(m_fd, data, static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    fail = {CHttpClient::kErrTransport, errno, "sending: " + SystemText(errno)};
                    return false;
                }
            }
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (!WaitFor(m_fd, static_cast<short>(want), m_deadline, m_time)) {
                fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "sending the request"};
                return false;
            }
        }
        return true;
    }

    // Reads what has come, at most size bytes: > 0 bytes, 0 at the end of the stream (for
    // TLS: a clean close, with close_notify), -1 with fail set on an error, a TLS stream
    // that ends without close_notify, or the deadline, which is looked at before every read
    // whether or not bytes are waiting.
    int Receive(char* buf, std::size_t size, Failure& fail) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        for (;;) {
            if (m_time.Passed(m_deadline)) {
                fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "waiting for the answer"};
                return -1;
            }
            int want = POLLIN;
            if (m_ssl) {
                m_api->ERR_clear_error();
                errno = 0;
                const int n = m_api->SSL_read(m_ssl, buf, chunk);
                if (n > 0) return n;
                const int e = m_api->SSL_get_error(m_ssl, n);
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    const int err = errno;
                    std::string why = OpenSslText();
                    // OpenSSL 3 reports the end of the stream without close_notify as an
                    // SSL error ("unexpected eof while reading"); older ones as a system
                    // error with errno 0.
                    if (why.find("unexpected eof") != std::string::npos ||
                        (e == SSL_ERROR_SYSCALL && err == 0 && why.empty())) {
                        why = "TLS connection closed without close_notify (answer may be cut short)";
                    } else if (why.empty()) {
                        why = err ? SystemText(err) : "TLS read failed";
                    }
                    fail = {CHttpClient::kErrTransport, err ? err : EPROTO, why};
                    return -1;
                }
                want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            } else {
                const ssize_t n = recv(m_fd, buf, static_cast<std::size_t>(chunk), 0);
                if (n >= 0) return static_cast<int>(n);
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    fail = {CHttpClient::kErrTransport, errno, "receiving: " + SystemText(errno)};
                    return -1;
                }
            }
            if (!WaitFor(m_fd, static_cast<short>(want), m_deadline, m_time)) {
                fail = {CHttpClient::kErrTimeout, ETIMEDOUT, "waiting for the answer"};
                return -1;
            }
        }
    }

private:
    // OpenSSL's reason for the oldest error on this thread's queue ("" for none).
    std::string OpenSslText() const {
        if (!m_api) return std::string();
        const unsigned long e = m_api->ERR_peek_error();
        if (e == 0) return std::string();
        const char* why = m_api->ERR_reason_error_string(e);
        return why ? why : "OpenSSL error " + std::to_string(e);
    }

    int m_fd;
    Clock::time_point m_deadline;
    TimeSource m_time;
    const OpenSslApi* m_api = nullptr;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

// Reads the response on c into parser until it is complete. extra gets how many bytes came
// after it in the last read (the start of a tunnel's traffic, for a CONNECT).
bool ReadResponse(Connection& c, HttpResponseParser& parser, std::size_t& extra, Failure& fail) {
    char data[16 * 1024];
    extra = 0;
    for (;;) {
        const int n = c.Receive(data, sizeof(data), fail);
        if (n < 0) return false;
        std::size_t used = 0;
        if (n == 0) {
            parser.End();
        } else {
            used = parser.Feed(data, static_cast<std::size_t>(n));
        }
        if (parser.Failed()) {
            fail = parser.error() == HttpResponseParser::Error::kTooLarge
                       ? Failure{CHttpClient::kErrTooLarge, EFBIG, parser.ErrorText()}
                       : Failure{CHttpClient::kErrTransport, EPROTO,
                                 std::string("malformed response: ") + parser.ErrorText()};
            return false;
        }
        if (parser.Done()) {
            extra = static_cast<std::size_t>(n) - used;
            return true;
        }
    }
}

// Opens a tunnel to t through the proxy on c (CONNECT), for https.
bool Tunnel(Connection& c, const HttpUrl& t, const HttpProxy& proxy, Failure& fail) {
    const std::string hostPort = t.HostName() + ":" + std::to_string(t.port);
    std::string request = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
    if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    if (!c.Send(request.data(), request.size(), fail)) return false;
    HttpResponseParser answer(0, true);
    std::size_t extra = 0;
    if (!ReadResponse(c, answer, extra, fail)) return false;
    if (answer.Status() < 200 || answer.Status() > 299) {
        fail = {CHttpClient::kErrTransport, ECONNREFUSED,
                "the proxy refused the tunnel with HTTP status " + std::to_string(answer.Status())};
        return false;
    }
    if (extra != 0) {  // bytes after the proxy's answer where the handshake belongs
        fail = {CHttpClient::kErrTls, EPROTO, "bytes from the proxy before the handshake"};
        return false;
    }
    return true;
}

// The request and its answer over c, read into response.
// Through an HTTP proxy (plain http only; https tunnels) the request names the whole URL.
bool Exchange(Connection& c, const HttpUrl& t, const HttpProxy* viaProxy, const std::string& body,
              HttpResponseParser& response, Failure& fail) {
    std::string request = "POST ";
    if (viaProxy) request += std::string(t.https ? "https://" : "http://") + t.HostHeader();
    request += t.target + " HTTP/1.1\r\nHost: " + t.HostHeader() + "\r\n";
    if (viaProxy && !viaProxy->authorization.empty())
        request += "Proxy-Authorization: " + viaProxy->authorization + "\r\n";
    request += "Accept: */*\r\n";
    if (viaProxy) request += "Proxy-Connection: Keep-Alive\r\n";
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    if (!c.Send(request.data(), request.size(), fail)) return false;

    std::size_t extra = 0;
    return ReadResponse(c, response, extra, fail);
}

}  // namespace

int CHttpClient::BadUrlError() { return EINVAL; }

int CHttpClient::PostOnce(const HttpUrl& target, const std::string& body, Deadline deadline,
                          std::size_t maxBytes, std::string& answer, std::string& location) {
    answer.clear();
    location.clear();
    m_lastPlatformError = 0;
    const TimeSource time(m_clock);

    if (time.Passed(deadline)) return Failed(kErrTimeout, ETIMEDOUT, "");
    const Clock::time_point connectUntil =
        std::min(deadline, time.Now() + std::chrono::milliseconds(m_connectTimeoutMs));

    Failure fail{kErrTransport, 0, ""};
    HttpResponseParser response(maxBytes);
    bool ok = false;
    // An HTTP proxy from the environment (HttpProxy.h).
    const HttpProxy proxy = FindHttpProxy(target, ProcessProxyEnvironment());
    const bool viaProxy = proxy.kind == HttpProxy::kVia;
    if (proxy.kind == HttpProxy::kNotHttp) fail = {kErrConnect, EPROTONOSUPPORT, "the proxy is not an HTTP proxy"};
    if (proxy.kind == HttpProxy::kMalformed) fail = {kErrBadUrl, EINVAL, "the proxy setting is malformed"};
    if (proxy.kind == HttpProxy::kDirect || viaProxy) {
        // Name resolution, connect, the proxy's tunnel and the handshake: the connect phase.
        const HttpUrl& peer = viaProxy ? proxy.at : target;
        Addresses addresses;
        int fd = -1;
        if (Resolve(peer, connectUntil, time, addresses, fail))
            fd = Connect(addresses.list.get(), connectUntil, time, fail);
        if (fd >= 0) {
            Connection conn(fd, deadline, time);
            if (target.https) {
                SigpipeBlock noSigpipe;
                // The tunnel belongs to the connect phase too.
                conn.SetDeadline(connectUntil);
                ok = (!viaProxy || Tunnel(conn, target, proxy, fail)) &&
                     conn.StartTls(target, connectUntil, fail);
                conn.SetDeadline(deadline);
                ok = ok && Exchange(conn, target, nullptr, body, response, fail);
            } else {
                ok = Exchange(conn, target, viaProxy ? &proxy : nullptr, body, response, fail);
            }
        }
    }
    if (!ok) {
        answer.clear();
        return Failed(fail.result, fail.code != 0 ? fail.code : EPROTO, fail.text);
    }
    // The parser takes statuses 200..599 only as final.
    location = response.Location();
    answer.swap(response.Body());
    return response.Status() <= 299 ? kOk : -response.Status();
}

// Nothing process-wide to set up: OpenSSL is loaded by the first https request.
bool CURLClient::Initialize() { return true; }

void CURLClient::CleanUp() {}

}  // namespace DuRezoviz
