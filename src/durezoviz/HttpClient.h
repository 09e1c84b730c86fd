#pragma once
// HTTP client of the utility library: one synchronous POST of a form body.
// Linux: HTTP/1.1 on our own sockets, TLS by OpenSSL loaded at the first https request.
// Windows: WinHTTP.
//
// Thread rules: a CHttpClient may be used by one thread at a time (the dial module uses
// its own from its thread only); different objects may post at the same time.
// CURLClient::Initialize / CleanUp run once per process on the main thread, before the
// first and after the last Post (neither platform has anything to set up there now).
#include <chrono>
#include <cstddef>
#include <string>

namespace DuRezoviz {

struct HttpUrl;
class IMonotonicClock;

class CHttpClient {
public:
    // Results of Post. 0 is success; every failure is negative.
    enum Result {
        kOk = 0,
        kErrBadUrl = -1,    // not an http:// or https:// URL, malformed, or with user
                            // information (the rules of HttpUrl.h, the same on both)
        kErrInit = -2,      // the HTTP library could not set up the request (memory, handles)
        kErrResolve = -3,   // the host name did not resolve
        kErrConnect = -4,   // connection refused or unreachable
        kErrTimeout = -5,   // connect time-out or whole-exchange time-out passed
        kErrTls = -6,       // https: handshake or certificate check failed
        kErrTooLarge = -7,  // the answer body exceeds kMaxAnswerBytes
        kErrTransport = -8, // connection broken, malformed response, any other transport error
        // An HTTP response whose status is not 2xx gives -status (-100 .. -599), e.g. -404.
    };

    static constexpr int kDefaultConnectTimeoutMs = 5000;
    static constexpr int kDefaultTotalTimeoutMs = 10000;
    // Bodies above this fail with kErrTooLarge, so a hostile server cannot exhaust memory.
    // The bodies of the redirects of one Post count towards it too.
    static constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
    // Redirects one Post follows at most; the answer after the last one is final.
    static constexpr int kMaxRedirects = 3;

    CHttpClient() = default;
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // POSTs body (Content-Type application/x-www-form-urlencoded, sent as given) to url
    // (taken apart by ParseHttpUrl, HttpUrl.h: a URL with "user:password@" is refused with
    // kErrBadUrl and an Error line without the credentials) and waits for the whole
    // answer. Returns 0 when a 2xx response arrived; answer then holds its body. A non-2xx response returns -status with its body (bounded) in answer;
    // any other failure returns a negative Result and an empty answer.
    // Redirects: a 307 or 308 whose Location the rules of RedirectTarget accept is followed
    // with the same POST and body, at most kMaxRedirects times; the answer after the last
    // one followed is what Post returns. Any other 3xx (301, 302 and 303 would turn the POST
    // into a GET, or take the secret elsewhere), a Location elsewhere and a redirect past
    // the limit are failures (-status, as any other non-2xx), and the Location is written
    // to the log once so that an integrator sees why (each redirect followed is logged too;
    // a Location is logged without its query and user information).
    // https: TLS 1.2 or later only, peers verified against the system's trusted certificates;
    // an https body that runs until the connection closes is complete only when the peer
    // closed TLS cleanly (close_notify): a cut one is a failure, never a short answer.
    // Proxies: none for loopback hosts; otherwise WinHTTP's default proxy on Windows, and on Linux an HTTP
    // proxy from the environment (http_proxy, https_proxy / HTTPS_PROXY, all_proxy /
    // ALL_PROXY, less the hosts of no_proxy / NO_PROXY; https through a tunnel). Never blocks
    // longer than the connect time-out for a connection and the total time-out for the
    // whole exchange (name resolution and redirects included), however the peer keeps
    // sending (the deadline is looked at before every read; the Linux client takes at most
    // HttpResponseParser::kMaxInterim 1xx answers and kMaxFramingBytes of framing).
    int Post(const std::string& url, const std::string& body, std::string& answer);

    // The rules of Post for a redirect, the same for both platforms. A redirect from
    // requestUrl with this status and Location header may be followed when the status is
    // 307 or 308 (they keep the method and the body) and the Location, resolved against
    // requestUrl when relative, names the same host: the same scheme, host and port, or
    // the same host from http to https (on any port, the default one included). Never
    // https to http, never a URL with user information, never a Location with spaces,
    // control characters, backslashes or bytes outside ASCII. Returns true and the
    // absolute URL to post to next in next (without a fragment); false otherwise.
    static bool RedirectTarget(int status, const std::string& requestUrl,
                               const std::string& location, std::string& next);

    // The words for a result of Post: "connection refused", "timed out", "HTTP status 404"...
    // The one table of them, shared by both platforms; "" for kOk.
    static std::string ResultWords(int result);

    // Time-outs in milliseconds; values <= 0 restore the defaults (5 s connect, 10 s total).
    void SetTimeouts(int connectMs, int totalMs);
    int ConnectTimeoutMs() const { return m_connectTimeoutMs; }
    int TotalTimeoutMs() const { return m_totalTimeoutMs; }

    // The platform's code of the last failure, for diagnostics; 0 after a success or an
    // HTTP-status failure. Linux: an errno value (ETIMEDOUT for a time-out, EFBIG for an
    // answer over the cap, EPROTO for a malformed answer), getaddrinfo's EAI_* code for a
    // name that did not resolve, or OpenSSL's X509_V_ERR_* code for a certificate that did
    // not pass. Windows: a WinHTTP / Win32 error number.
    int LastPlatformError() const { return m_lastPlatformError; }
    // The cause of the last failure in words, for the log: ResultWords of the result, then
    // what the platform said about it when it said anything (the certificate check's reason
    // for a TLS failure, the parser's for a malformed answer), e.g. "TLS handshake or
    // certificate check failed: hostname mismatch". "" after a success.
    const std::string& LastErrorText() const { return m_lastErrorText; }

    // The clock the time-outs are measured on; null (the default) is the steady clock. For
    // tests that move the time on their own; it must outlive the Posts that use it.
    void SetClock(IMonotonicClock* clock) { m_clock = clock; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // Now on the client's clock.
    Deadline Now() const;
    // A failure's result, its platform code and the platform's words for it ("" for none):
    // sets LastPlatformError and LastErrorText, returns result.
    int Failed(int result, int platformCode, const std::string& detail);

    // One request of Post, in the platform's file: posts body to url and reads the answer
    // (at most maxBytes of body) before deadline. Returns what Post does for that one
    // answer; location gets the answer's Location header ("" without one).
    int PostOnce(const HttpUrl& url, const std::string& body, Deadline deadline,
                 std::size_t maxBytes, std::string& answer, std::string& location);
    // LastPlatformError for a URL that Post refuses, in the platform's file.
    static int BadUrlError();

    int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    int m_totalTimeoutMs = kDefaultTotalTimeoutMs;
    int m_lastPlatformError = 0;
    std::string m_lastErrorText;
    IMonotonicClock* m_clock = nullptr;
};

// The URL client's process-wide state: none on either platform today (OpenSSL is loaded and
// set up by the first https request); kept as the place for it.
class CURLClient {
public:
    static bool Initialize();
    static void CleanUp();
};

}  // namespace DuRezoviz
