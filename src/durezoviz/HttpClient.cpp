// CHttpClient, the part both platforms share: the time-outs, the redirect rules and the
// loop of Post over its redirects. Each request of the loop is PostOnce, in
// HttpClient_posix.cpp (our own HTTP/1.1) or HttpClient_win.cpp (WinHTTP). Neither follows
// a redirect itself (WinHTTP's own handling would go from one host to another): both hand
// every 3xx back with its Location and the loop below decides.
#include "durezoviz/HttpClient.h"
#include "framework/CodeText.h"
#include "durezoviz/HttpUrl.h"

#include "durezoviz/Clock.h"
#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"

namespace DuRezoviz {

namespace {

std::string LowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A Location for the log: without user information, query and fragment (a peer may put
// anything there, a secret of ours included), and not too long.
std::string LocationForLog(const std::string& location) {
    std::string shown = WithoutUserInfo(location);
    const std::string::size_type cut = shown.find_first_of("?#");
    const bool hadMore = cut != std::string::npos;
    if (hadMore) shown.erase(cut);
    const std::string::size_type kMaxShown = 256;
    if (shown.size() > kMaxShown) {
        shown.erase(kMaxShown);
        shown += "...";
    } else if (hadMore) {
        shown += "?...";
    }
    return PeerText(shown);
}

}  // namespace

std::string CHttpClient::ResultWords(int result) {
    if (result == kOk) return "";
    if (result <= -100 && result >= -599) return "HTTP status " + std::to_string(-result);
    return CodeText(CodeKind::Http, result);  // the product's one table of codes in words
}

CHttpClient::Deadline CHttpClient::Now() const {
    if (!m_clock) return std::chrono::steady_clock::now();
    return Deadline(std::chrono::microseconds(m_clock->now().toMicroSeconds()));
}

int CHttpClient::Failed(int result, int platformCode, const std::string& detail) {
    m_lastPlatformError = platformCode;
    m_lastErrorText = ResultWords(result);
    if (!detail.empty()) m_lastErrorText += ": " + detail;
    return result;
}

void CHttpClient::SetTimeouts(int connectMs, int totalMs) {
    m_connectTimeoutMs = connectMs > 0 ? connectMs : kDefaultConnectTimeoutMs;
    m_totalTimeoutMs = totalMs > 0 ? totalMs : kDefaultTotalTimeoutMs;
}

bool CHttpClient::RedirectTarget(int status, const std::string& requestUrl,
                                 const std::string& location, std::string& next) {
    next.clear();
    if (status != 307 && status != 308) return false;
    std::string resolved;
    if (location.empty() || !ResolveHttpReference(requestUrl, location, resolved)) return false;
    HttpUrl base;
    HttpUrl target;
    if (ParseHttpUrl(requestUrl, base) != UrlError::kNone || ParseHttpUrl(resolved, target) != UrlError::kNone)
        return false;

    // The same host, and either the same scheme and port or from http up to https.
    if (LowerCase(target.host) != LowerCase(base.host)) return false;
    const bool sameOrigin = target.https == base.https && target.port == base.port;
    const bool upgrade = !base.https && target.https;
    if (!sameOrigin && !upgrade) return false;
    next = resolved;
    return true;
}

int CHttpClient::Post(const std::string& url, const std::string& body, std::string& answer) {
    answer.clear();
    m_lastPlatformError = 0;
    m_lastErrorText.clear();
    const Deadline deadline = Now() + std::chrono::milliseconds(m_totalTimeoutMs);
    HttpUrl target;
    const UrlError refused = ParseHttpUrl(url, target);
    if (refused != UrlError::kNone) {
        // Said once per attempt so that an integrator sees why; the URL without the
        // credentials (HttpUrl.h says why they are refused).
        if (refused == UrlError::kUserInfo)
            CQvLogger::Error("[CHttpClient] URL中不接受用户信息(用户名:密码@), 未发送请求: " +
                             PeerText(WithoutUserInfo(url)));
        return Failed(kErrBadUrl, BadUrlError(), "");
    }
    std::size_t received = 0;  // the bodies of the redirects so far
    std::string targetText = url;
    for (int redirects = 0;; ++redirects) {
        std::string location;
        m_lastErrorText.clear();
        const int rc = PostOnce(target, body, deadline, kMaxAnswerBytes - received, answer, location);
        // An HTTP status has no more to say than its number.
        if (rc != kOk && m_lastErrorText.empty()) m_lastErrorText = ResultWords(rc);
        if (rc > -300 || rc <= -400) return rc;
        const int status = -rc;
        std::string next;
        if (redirects < kMaxRedirects && RedirectTarget(status, targetText, location, next) &&
            ParseHttpUrl(next, target) == UrlError::kNone) {
            CQvLogger::Info("[CHttpClient] 登录服务返回重定向 " + std::to_string(status) +
                            ", Location = " + LocationForLog(location) + ", 跟随");
            received += answer.size();
            answer.clear();
            targetText = next;
            continue;
        }
        CQvLogger::Info("[CHttpClient] 登录服务返回重定向 " + std::to_string(status) +
                        ", Location = " + LocationForLog(location) + ", 未跟随");
        return rc;
    }
}

}  // namespace DuRezoviz
