// CHttpClient, the part both platforms share: the time-outs, the redirect rules and the
// loop of Post over its redirects. Each request of the loop is PostOnce, in
// HttpClient_posix.cpp (our own HTTP/1.1) or HttpClient_win.cpp (WinHTTP). Neither follows
// a redirect itself (WinHTTP's own handling would go from one host to another): both hand
// every 3xx back with its Location and the loop below decides.
#include "durezoviz/HttpClient.h"
#include "durezoviz/HttpUrl.h"

#include <cstdlib>

#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"

namespace DuRezoviz {

// RFC 3986, 5.2.4: takes "." and ".." segments out of a path.
std::string HttpRemoveDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            in.replace(0, 3, "/");
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in.replace(0, in == "/.." ? 3 : 4, "/");
            const std::string::size_type slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const std::string::size_type next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

namespace {

// A URL or a reference to one, split as RFC 3986 does (appendix B), without a fragment.
struct UrlParts {
    std::string scheme;  // lower case; empty for a reference without one
    bool hasAuthority = false;
    std::string host;    // lower case; an IPv6 literal keeps its brackets
    int port = -1;       // -1: none given
    std::string path;
    bool hasQuery = false;
    std::string query;
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Visible ASCII only. A backslash is refused as well: some libraries read it as "/",
// others send it as it is, so the two clients could end up at different places.
bool IsUrlChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '\\';
}

bool IsHostChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; }

bool IsIpv6Char(char c) {
    return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f') || c == ':' || c == '.';
}

// host[:port] without user information; false when malformed.
bool SplitAuthority(const std::string& authority, UrlParts& u) {
    if (authority.find('@') != std::string::npos) return false;
    std::string rest;
    if (!authority.empty() && authority[0] == '[') {
        const std::string::size_type close = authority.find(']');
        if (close == std::string::npos || close < 2) return false;
        for (std::string::size_type i = 1; i < close; ++i)
            if (!IsIpv6Char(authority[i])) return false;
        u.host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const std::string::size_type colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (u.host.empty()) return false;
        for (char c : u.host)
            if (!IsHostChar(c)) return false;
        if (colon != std::string::npos) rest = authority.substr(colon);
    }
    for (char& c : u.host) c = Lower(c);
    if (rest.empty() || rest == ":") return true;  // "host:" is the default port
    if (rest[0] != ':' || rest.size() > 6) return false;
    int port = 0;
    for (std::string::size_type i = 1; i < rest.size(); ++i) {
        if (!IsDigit(rest[i])) return false;
        port = port * 10 + (rest[i] - '0');
    }
    if (port < 1 || port > 65535) return false;
    u.port = port;
    return true;
}

bool SplitUrl(const std::string& text, UrlParts& u) {
    for (char c : text)
        if (!IsUrlChar(c)) return false;
    std::string rest = text.substr(0, text.find('#'));
    // A scheme is letters, digits, "+", "-" and "." before the first ":", which must come
    // before any "/" or "?"; otherwise the text is a relative reference.
    const std::string::size_type colon = rest.find(':');
    if (colon != std::string::npos && colon > 0 && colon < rest.find_first_of("/?") &&
        IsAlpha(rest[0])) {
        bool scheme = true;
        for (std::string::size_type i = 0; i < colon; ++i) {
            const char c = rest[i];
            scheme = scheme && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
        }
        if (scheme) {
            for (std::string::size_type i = 0; i < colon; ++i) u.scheme += Lower(rest[i]);
            rest.erase(0, colon + 1);
        }
    }
    if (rest.compare(0, 2, "//") == 0) {
        u.hasAuthority = true;
        const std::string::size_type end = rest.find_first_of("/?", 2);
        if (!SplitAuthority(rest.substr(2, end == std::string::npos ? std::string::npos : end - 2), u))
            return false;
        rest.erase(0, end == std::string::npos ? rest.size() : end);
    }
    const std::string::size_type question = rest.find('?');
    u.path = rest.substr(0, question);
    if (question != std::string::npos) {
        u.hasQuery = true;
        u.query = rest.substr(question + 1);
    }
    return true;
}


bool IsHttpScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

int EffectivePort(const UrlParts& u) {
    if (u.port != -1) return u.port;
    return u.scheme == "https" ? 443 : 80;
}

// A Location for the log: without user information, query and fragment (a peer may put
// anything there, a secret of ours included), and not too long.
std::string LocationForLog(const std::string& location) {
    std::string shown = location;
    const std::string::size_type cut = shown.find_first_of("?#");
    const bool hadMore = cut != std::string::npos;
    if (hadMore) shown.erase(cut);
    // The authority starts after "//" at the very beginning or right after the scheme.
    std::string::size_type start = std::string::npos;
    const std::string::size_type colon = shown.find(':');
    if (shown.compare(0, 2, "//") == 0) {
        start = 0;
    } else if (colon != std::string::npos && shown.compare(colon + 1, 2, "//") == 0 &&
               shown.find('/') > colon) {
        start = colon + 1;
    }
    if (start != std::string::npos) {
        const std::string::size_type end = shown.find('/', start + 2);
        const std::string::size_type at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
        if (at != std::string::npos && at > start) shown.erase(start + 2, at - start - 1);
    }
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

void CHttpClient::SetTimeouts(int connectMs, int totalMs) {
    m_connectTimeoutMs = connectMs > 0 ? connectMs : kDefaultConnectTimeoutMs;
    m_totalTimeoutMs = totalMs > 0 ? totalMs : kDefaultTotalTimeoutMs;
}

bool CHttpClient::RedirectTarget(int status, const std::string& requestUrl,
                                 const std::string& location, std::string& next) {
    next.clear();
    if (status != 307 && status != 308) return false;
    if (location.empty()) return false;
    UrlParts base;
    UrlParts ref;
    if (!SplitUrl(requestUrl, base) || !IsHttpScheme(base.scheme) || !base.hasAuthority) return false;
    if (!SplitUrl(location, ref)) return false;

    // RFC 3986, 5.2.2: the target of the reference, with base as the base URL.
    UrlParts target;
    if (!ref.scheme.empty()) {
        target = ref;
        target.path = HttpRemoveDotSegments(ref.path);
    } else {
        if (ref.hasAuthority) {
            target = ref;
            target.path = HttpRemoveDotSegments(ref.path);
        } else {
            target = base;
            if (ref.path.empty()) {
                if (ref.hasQuery) {
                    target.hasQuery = true;
                    target.query = ref.query;
                }
            } else {
                if (ref.path[0] == '/') {
                    target.path = HttpRemoveDotSegments(ref.path);
                } else {
                    const std::string::size_type slash = base.path.rfind('/');
                    const std::string dir =
                        slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
                    target.path = HttpRemoveDotSegments(dir + ref.path);
                }
                target.hasQuery = ref.hasQuery;
                target.query = ref.query;
            }
        }
        target.scheme = base.scheme;
    }
    if (!IsHttpScheme(target.scheme) || !target.hasAuthority) return false;

    // The same host, and either the same scheme and port or from http up to https.
    if (target.host != base.host) return false;
    const bool sameOrigin = target.scheme == base.scheme && EffectivePort(target) == EffectivePort(base);
    const bool upgrade = base.scheme == "http" && target.scheme == "https";
    if (!sameOrigin && !upgrade) return false;

    next = target.scheme + "://" + target.host;
    if (target.port != -1) next += ":" + std::to_string(target.port);
    next += target.path.empty() ? "/" : target.path;
    if (target.hasQuery) next += "?" + target.query;
    return true;
}

int CHttpClient::Post(const std::string& url, const std::string& body, std::string& answer) {
    answer.clear();
    m_lastPlatformError = 0;
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_totalTimeoutMs);
    std::size_t received = 0;  // the bodies of the redirects so far
    std::string target = url;
    for (int redirects = 0;; ++redirects) {
        std::string location;
        const int rc = PostOnce(target, body, deadline, kMaxAnswerBytes - received, answer, location);
        if (rc > -300 || rc <= -400) return rc;
        const int status = -rc;
        std::string next;
        if (redirects < kMaxRedirects && RedirectTarget(status, target, location, next)) {
            CQvLogger::Info("[CHttpClient] 登录服务返回重定向 " + std::to_string(status) +
                            ", Location = " + LocationForLog(location) + ", 跟随");
            received += answer.size();
            answer.clear();
            target = next;
            continue;
        }
        CQvLogger::Info("[CHttpClient] 登录服务返回重定向 " + std::to_string(status) +
                        ", Location = " + LocationForLog(location) + ", 未跟随");
        return rc;
    }
}

}  // namespace DuRezoviz
