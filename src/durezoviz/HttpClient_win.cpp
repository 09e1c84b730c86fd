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
// the body is read in pieces with the deadline checked between them.
#include "durezoviz/HttpClient.h"
#include "durezoviz/HttpUrl.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "framework/FilePath.h"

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

// Milliseconds left until deadline, at least 1 (0 would mean "infinite" to WinHTTP).
int LeftMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
    auto fail = [this, &answer](DWORD err) {
        m_lastPlatformError = static_cast<int>(err);
        answer.clear();
        return MapError(err);
    };

    if (body.size() > 0x7fffffff) return kErrInit;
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
    int left = LeftMs(deadline);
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

    // A 3xx is handed back with its Location, never followed here (see the top of the file).
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));

    left = LeftMs(deadline);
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

    left = LeftMs(deadline);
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
    if (declared && length > maxBytes) return kErrTooLarge;

    std::vector<char> buffer(16 * 1024);
    for (;;) {
        left = LeftMs(deadline);
        if (left == 0) return fail(ERROR_WINHTTP_TIMEOUT);
        SetTimeoutsTo(request.get(), std::min(m_connectTimeoutMs, left), left);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) return fail(GetLastError());
        if (available == 0) break;  // the whole body has arrived
        while (available > 0) {
            const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
            DWORD got = 0;
            if (!WinHttpReadData(request.get(), buffer.data(), want, &got))
                return fail(GetLastError());
            if (got == 0) break;
            if (got > maxBytes - answer.size()) {
                answer.clear();
                return kErrTooLarge;
            }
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
