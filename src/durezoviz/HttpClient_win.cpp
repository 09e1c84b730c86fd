// CHttpClient on WinHTTP, synchronous. One session per request, so nothing (connections,
// cookies, credentials) carries over between attempts.
//
// WinHTTP's own redirect handling is off: every 3xx comes back with its Location to the
// loop of Post (HttpClient.cpp), which follows a redirect by the same rules as the Linux
// client (WinHTTP's policy would take a POST to another host).
//
// WinHTTP has per-operation time-outs only, so the whole-exchange limit is kept by hand:
// before every blocking call the time-outs are set to what is left of the exchange, the
// response headers are bounded as a whole by WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, and
// the body is read in pieces with the deadline checked before every one of them.
//
// https: TLS 1.2 and 1.3 only (WINHTTP_OPTION_SECURE_PROTOCOLS; where the system knows no
// TLS 1.3 flag, 1.2 alone; where it refuses both, the system's defaults, said in the log).
// The reason of a failed certificate check comes from WinHTTP's secure-failure callback
// and goes into LastErrorText.
#include "durezoviz/HttpClient.h"
#include "durezoviz/HttpUrl.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "durezoviz/Logger.h"
#include "framework/FilePath.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace DuRezoviz {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
public:
    explicit Handle(HINTERNET h = nullptr) : m_h(h) {}
    ~Handle() {
        if (m_h) WinHttpCloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

private:
    HINTERNET m_h;
};

// ASCII text (a host or request target from HttpUrl) as wide text.
std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The response's Location header ("" without one).
std::string QueryLocation(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::string();
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             &value[0], &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::string();
    }
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return Utf8FromWide(value);
}

int MapError(DWORD err) {
    switch (err) {
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return CHttpClient::kErrBadUrl;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_WINHTTP_INTERNAL_ERROR:
            return CHttpClient::kErrInit;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return CHttpClient::kErrResolve;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
            return CHttpClient::kErrConnect;
        case ERROR_WINHTTP_TIMEOUT:  // 12002
        case WSAETIMEDOUT:           // 10060
            return CHttpClient::kErrTimeout;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return CHttpClient::kErrTls;
        default:
            return CHttpClient::kErrTransport;
    }
}

// WinHTTP's errors in words, for LastErrorText.
std::string ErrorWords(DWORD err) {
    switch (err) {
        case ERROR_WINHTTP_TIMEOUT: return "WinHTTP 12002 timeout";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "WinHTTP 12007 name not resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "WinHTTP 12029 cannot connect";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "WinHTTP 12030 connection error";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "WinHTTP 12152 invalid server response";
        case ERROR_WINHTTP_SECURE_FAILURE: return "WinHTTP 12175 secure failure";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "WinHTTP 12157 secure channel error";
        case ERROR_WINHTTP_SECURE_INVALID_CERT: return "WinHTTP 12169 invalid certificate";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "WinHTTP 12038 certificate name does not match the host";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "WinHTTP 12037 certificate expired or not yet valid";
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "WinHTTP 12045 unknown certificate authority";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "WinHTTP 12170 certificate revoked";
        case WSAECONNREFUSED: return "10061 connection refused";
        case WSAETIMEDOUT: return "10060 timed out";
        default: return "error " + std::to_string(err);
    }
}

// The flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE in words.
std::string SecureFailureWords(DWORD flags) {
    static const struct {
        DWORD flag;
        const char* words;
    } kFlags[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate name does not match the host"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate from an untrusted authority"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not for server use"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error"},
    };
    std::string words;
    for (const auto& f : kFlags) {
        if (!(flags & f.flag)) continue;
        if (!words.empty()) words += ", ";
        words += f.words;
    }
    return words;
}

// WinHTTP's status callback, registered for secure failures only: it runs on the thread
// of the synchronous call that fails and adds the failure's flags to the DWORD that the
// request's context value points at (PostOnce's, alive for the whole request).
void CALLBACK OnSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || !info || infoLength < sizeof(DWORD))
        return;
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
}

// Restricts the session to TLS 1.2 and 1.3, or 1.2 alone where the system knows no 1.3.
// A system that refuses both keeps its own defaults: the request still goes out and the
// log says so, once per process.
void RequireModernTls(HINTERNET session) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) return;
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        CQvLogger::Error("[CHttpClient] WinHTTP不接受仅TLS 1.2/1.3的设置(错误" + std::to_string(GetLastError()) +
                         "), https使用系统默认的TLS版本");
}

// Milliseconds left from now until deadline, at least 1 (0 would mean "infinite" to WinHTTP).
int LeftMs(Clock::time_point now, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

bool SetTimeoutsTo(HINTERNET h, int resolveConnectMs, int ioMs) {
    if (!WinHttpSetTimeouts(h, resolveConnectMs, resolveConnectMs, ioMs, ioMs)) return false;
    DWORD v = static_cast<DWORD>(ioMs);
    // Bounds the response headers as a whole, not only each receive.
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof(v));
    return true;
}

}  // namespace

int CHttpClient::BadUrlError() { return ERROR_WINHTTP_INVALID_URL; }

int CHttpClient::PostOnce(const HttpUrl& url, const std::string& body, Deadline deadline,
                          std::size_t maxBytes, std::string& answer, std::string& location) {
    answer.clear();
    location.clear();
    m_lastPlatformError = 0;
    DWORD secureFailure = 0;  // flags from OnSecureFailure
    auto fail = [this, &answer, &secureFailure](DWORD err) {
        answer.clear();
        std::string detail = ErrorWords(err);
        if (secureFailure != 0) detail += ": " + SecureFailureWords(secureFailure);
        return Failed(MapError(err), static_cast<int>(err), detail);
    };
    auto tooLarge = [this, &answer](const char* why) {
        answer.clear();
        return Failed(kErrTooLarge, ERROR_NOT_ENOUGH_MEMORY, why);
    };

    if (body.size() > 0x7fffffff) return Failed(kErrInit, ERROR_INVALID_PARAMETER, "request body too large");
    const bool secure = url.https;
    const std::wstring host = Widened(url.ipv6 ? url.HostName() : url.host);
    const std::wstring path = Widened(url.target);

    // The system's WinHTTP proxy, except for this machine's own services, which a proxy
    // cannot reach.
    const bool loopback = host == L"127.0.0.1" || host == L"localhost" || host == L"::1" ||
                          host == L"[::1]";
    Handle session(WinHttpOpen(L"ZURaziRorodi/1.0",
                               loopback ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(GetLastError());
    if (secure) RequireModernTls(session.get());
    int left = LeftMs(Now(), deadline);
    if (left == 0) return fail(ERROR_WINHTTP_TIMEOUT);
    if (!SetTimeoutsTo(session.get(), std::min(m_connectTimeoutMs, left), left))
        return fail(GetLastError());

    Handle connection(WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(url.port), 0));
    if (!connection) return fail(GetLastError());

    Handle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request) return fail(GetLastError());
    if (secure) {
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secureFailure);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
        WinHttpSetStatusCallback(request.get(), OnSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    }

    // A 3xx is handed back with its Location, never followed here (see the top of the file).
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));

    left = LeftMs(Now(), deadline);
    if (left == 0) return fail(ERROR_WINHTTP_TIMEOUT);
    if (!SetTimeoutsTo(request.get(), std::min(m_connectTimeoutMs, left), left))
        return fail(GetLastError());

    static const wchar_t kHeaders[] = L"Content-Type: application/x-www-form-urlencoded\r\n";
    const DWORD bodyLen = static_cast<DWORD>(body.size());
    if (!WinHttpSendRequest(request.get(), kHeaders, static_cast<DWORD>(-1),
                            bodyLen ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                            bodyLen, bodyLen, 0)) {
        return fail(GetLastError());
    }

    left = LeftMs(Now(), deadline);
    if (left == 0) return fail(ERROR_WINHTTP_TIMEOUT);
    SetTimeoutsTo(request.get(), std::min(m_connectTimeoutMs, left), left);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(GetLastError());

    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                             WINHTTP_NO_HEADER_INDEX)) {
        return fail(GetLastError());
    }
    if (status < 100 || status > 599) return fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);

    // A declared length above the limit fails before anything is read.
    DWORD length = 0;
    DWORD lengthSize = sizeof(length);
    const bool declared =
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &length, &lengthSize,
                            WINHTTP_NO_HEADER_INDEX) != FALSE;
    if (declared && length > maxBytes) return tooLarge("declared body over the limit");

    std::vector<char> buffer(16 * 1024);
    for (;;) {
        left = LeftMs(Now(), deadline);
        if (left == 0) return fail(ERROR_WINHTTP_TIMEOUT);
        SetTimeoutsTo(request.get(), std::min(m_connectTimeoutMs, left), left);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) return fail(GetLastError());
        if (available == 0) break;  // the whole body has arrived
        while (available > 0) {
            // Bytes that keep coming do not stretch the exchange past its deadline.
            if (LeftMs(Now(), deadline) == 0) return fail(ERROR_WINHTTP_TIMEOUT);
            const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
            DWORD got = 0;
            if (!WinHttpReadData(request.get(), buffer.data(), want, &got))
                return fail(GetLastError());
            if (got == 0) break;
            if (got > maxBytes - answer.size()) return tooLarge("body over the limit");
            answer.append(buffer.data(), got);
            available -= std::min(available, got);
        }
    }

    // WinHTTP reports a connection closed before the declared length as a normal end.
    if (declared && answer.size() != length) return fail(ERROR_WINHTTP_CONNECTION_ERROR);

    if (status >= 300 && status <= 399) location = QueryLocation(request.get());
    if (status >= 200 && status <= 299) return kOk;
    return -static_cast<int>(status);
}

// WinHTTP needs no process-wide set-up.
bool CURLClient::Initialize() { return true; }

void CURLClient::CleanUp() {}

}  // namespace DuRezoviz
