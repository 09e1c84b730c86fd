// CHttpClient on libcurl: one easy handle per request, so no connection or state carries
// over between attempts (a login attempt every few seconds does not need keep-alive).
//
// Redirects are not left to libcurl: CURLOPT_FOLLOWLOCATION stays off and each answer's
// Location goes back to the loop of Post (HttpClient.cpp), which applies the same rules
// as the WinHTTP client. libcurl's own following would need CURLOPT_POSTREDIR to keep the
// POST after a 301/302/303 (which we do not want followed at all), has no "same host only"
// rule, counts its hops and its answer bodies by its own rules, and would leave the
// Windows build to behave differently.
#include "durezoviz/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace DuRezoviz {

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (i >= s.size()) return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool HasHttpScheme(const std::string& url) {
    return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

struct Sink {
    std::string* out;
    size_t max;
    bool tooLarge;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (n > sink->max - sink->out->size()) {
        sink->tooLarge = true;
        return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
    }
    sink->out->append(data, n);
    return n;
}

struct Head {
    bool complete = false;
    std::string location;  // the first Location header, trimmed
    bool hasLocation = false;
};

// Notes the empty line that ends a response's headers (curl would otherwise take a
// response cut off inside its headers for a complete one without a body) and the
// response's Location.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    Head* head = static_cast<Head*>(user);
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
        head->complete = true;
    } else if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        *head = Head();  // a new response (after a 100 Continue) starts its own headers
    } else if (n >= 9 && StartsWithNoCase(std::string(data, 9), "location:") && !head->hasLocation) {
        size_t begin = 9;
        size_t end = n;
        while (begin < end && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
        while (end > begin && (data[end - 1] == '\r' || data[end - 1] == '\n' ||
                               data[end - 1] == ' ' || data[end - 1] == '\t'))
            --end;
        head->location.assign(data + begin, end - begin);
        head->hasLocation = true;
    }
    return n;
}

int MapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return CHttpClient::kErrBadUrl;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
            return CHttpClient::kErrInit;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return CHttpClient::kErrResolve;
        case CURLE_COULDNT_CONNECT:
            return CHttpClient::kErrConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return CHttpClient::kErrTimeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return CHttpClient::kErrTls;
        case CURLE_FILESIZE_EXCEEDED:
            return CHttpClient::kErrTooLarge;
        default:
            return CHttpClient::kErrTransport;
    }
}

// Frees the easy handle and header list on every return path.
struct EasyHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        if (curl) curl_easy_cleanup(curl);
        if (headers) curl_slist_free_all(headers);
    }
};

}  // namespace

int CHttpClient::PostOnce(const std::string& url, const std::string& body, Deadline deadline,
                          std::size_t maxBytes, std::string& answer, std::string& location) {
    answer.clear();
    location.clear();
    m_lastPlatformError = 0;

    // Only http and https; curl would otherwise guess a scheme or accept file:// and the like.
    if (!HasHttpScheme(url)) return kErrBadUrl;

    // What is left of the whole exchange (0 would mean no limit to curl).
    const long long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
    if (leftMs <= 0) {
        m_lastPlatformError = CURLE_OPERATION_TIMEDOUT;
        return kErrTimeout;
    }
    const long totalMs = leftMs > 0x7fffffff ? 0x7fffffff : static_cast<long>(leftMs);
    const long connectMs = std::min<long>(m_connectTimeoutMs, totalMs);

    EasyHandle h;
    if (!h.curl) return kErrInit;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    if (headers) {
        h.headers = headers;
        // No "Expect: 100-continue" round trip before the body.
        headers = curl_slist_append(h.headers, "Expect:");
        if (headers) h.headers = headers;
    }
    if (!headers) return kErrInit;

    Sink sink{&answer, maxBytes, false};
    Head head;
    CURL* c = h.curl;
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
#if LIBCURL_VERSION_NUM >= 0x075500
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));  // no SIGALRM from a worker thread
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs));
    // 0 would mean no limit; the sink refuses every byte then anyway.
    if (maxBytes > 0)
        set(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes)));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    // A proxy from the environment cannot reach this machine's loopback services. The
    // option replaces the environment's no_proxy list, so that list is carried over.
    std::string noProxy = "127.0.0.1,localhost,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            noProxy += ',';
            noProxy += value;
            break;
        }
    }
    set(curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str()));
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
    set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader));
    set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &head));
    if (rc != CURLE_OK) {
        m_lastPlatformError = rc;
        return MapCurlError(rc) == kErrBadUrl ? kErrBadUrl : kErrInit;
    }

    rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        m_lastPlatformError = rc;
        answer.clear();
        return sink.tooLarge ? kErrTooLarge : MapCurlError(rc);
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!head.complete) {
        answer.clear();
        return kErrTransport;
    }
    location = head.location;
    if (status >= 200 && status <= 299) return kOk;
    if (status >= 100 && status <= 599) return -static_cast<int>(status);
    answer.clear();
    return kErrTransport;
}

bool CURLClient::Initialize() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

void CURLClient::CleanUp() { curl_global_cleanup(); }

}  // namespace DuRezoviz
