// The URL rules of CHttpClient (HttpUrl.h): one splitter after RFC 3986, appendix B, for
// both the URLs we are given and the Locations a server sends.
#include "durezoviz/HttpUrl.h"

namespace DuRezoviz {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes its argument by value and changes that copy, so the caller's string stays as written.
std::string Lowered(std::string s) {
    for (char& c : s) c = Lower(c);
    return s;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Blanks, control characters and DEL never; a backslash neither: some libraries read it as
// "/", others send it as it is, so two clients could end up at different places.
bool IsUrlByte(char c, bool nonAscii) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Non-ASCII bytes are let through for ParseHttpUrl, which percent-encodes them afterwards, and
    // refused for ResolveHttpReference, which copies its text unchanged.
    if (u >= 0x80) return nonAscii;
    return u > 0x20 && u < 0x7f && c != '\\';
}

// Neither "%" nor a non-ASCII byte is a host character, so a host is never percent-encoded, even
// where IsUrlByte let the byte through.
bool IsHostChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; }

// A URL or a reference to one, split as RFC 3986 does (appendix B), without a fragment.
struct UrlParts {
    std::string scheme;  // lower case; empty for a reference without one
    bool hasAuthority = false;
    std::string host;    // as written; an IPv6 address keeps its brackets
    int port = -1;       // -1: none given
    std::string path;
    // Kept apart from query because "/a?" has an empty query and "/a" has none, and the two are
    // written back differently.
    bool hasQuery = false;
    std::string query;
};

// host[:port]; user information is refused.
UrlError SplitAuthority(const std::string& authority, UrlParts& u) {
    // Must come before the split at ":", which in "user:pw@host" would take "user" for the host.
    if (authority.find('@') != std::string::npos) return UrlError::kUserInfo;
    std::string rest;
    if (!authority.empty() && authority[0] == '[') {
        const std::string::size_type close = authority.find(']');
        // For "[::1]:8080" the text checked is "::1", the host becomes "[::1]" and the rest
        // ":8080".
        if (close == std::string::npos || !IsIpv6Address(authority.substr(1, close - 1)))
            return UrlError::kMalformed;
        u.host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        // Without a colon the whole text is the host and rest stays empty.
        const std::string::size_type colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (u.host.empty()) return UrlError::kMalformed;
        for (char c : u.host)
            if (!IsHostChar(c)) return UrlError::kMalformed;
        if (colon != std::string::npos) rest = authority.substr(colon);
    }
    if (rest.empty() || rest == ":") return UrlError::kNone;  // "host:" is the default port
    // A ":" and at most five digits, so port stays below 100000 and cannot overflow. Text straight
    // after a bracket, as in "[::1]x", fails here too.
    if (rest[0] != ':' || rest.size() > 6) return UrlError::kMalformed;
    int port = 0;
    for (std::string::size_type i = 1; i < rest.size(); ++i) {
        if (!IsDigit(rest[i])) return UrlError::kMalformed;
        port = port * 10 + (rest[i] - '0');
    }
    if (port < 1 || port > 65535) return UrlError::kMalformed;
    u.port = port;
    return UrlError::kNone;
}

// Fills u as it goes, so after an error it may be partly set; ParseHttpUrl relies on the scheme
// being there already when the authority is refused.
UrlError SplitUrl(const std::string& text, bool nonAscii, UrlParts& u) {
    for (char c : text)
        if (!IsUrlByte(c, nonAscii)) return UrlError::kMalformed;
    // The fragment is dropped only after the byte check, so a bad byte inside it still refuses the
    // text.
    std::string rest = text.substr(0, text.find('#'));
    // A scheme is letters, digits, "+", "-" and "." before the first ":", which must come
    // before any "/" or "?"; otherwise the text is a relative reference.
    const std::string::size_type colon = rest.find(':');
    // With no "/" or "?" the search gives npos, which is above any colon. "a/b:c" is therefore a
    // relative path, while "localhost:80" has the scheme "localhost".
    if (colon != std::string::npos && colon > 0 && colon < rest.find_first_of("/?") &&
        IsAlpha(rest[0])) {
        bool scheme = true;
        for (std::string::size_type i = 0; i < colon; ++i) {
            const char c = rest[i];
            scheme = scheme && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
        }
        if (scheme) {
            u.scheme = Lowered(rest.substr(0, colon));
            rest.erase(0, colon + 1);
        }
    }
    if (rest.compare(0, 2, "//") == 0) {
        u.hasAuthority = true;
        // "//example.com/a?b" gives the authority "example.com" and leaves "/a?b"; a "?" can end
        // the authority without any path.
        const std::string::size_type end = rest.find_first_of("/?", 2);
        const UrlError e =
            SplitAuthority(rest.substr(2, end == std::string::npos ? std::string::npos : end - 2), u);
        if (e != UrlError::kNone) return e;
        rest.erase(0, end == std::string::npos ? rest.size() : end);
    }
    const std::string::size_type question = rest.find('?');
    u.path = rest.substr(0, question);
    if (question != std::string::npos) {
        u.hasQuery = true;
        u.query = rest.substr(question + 1);
    }
    return UrlError::kNone;
}

bool IsHttpScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The byte 0xe9 becomes "%e9". ASCII is copied as it is, "%" included, so escapes already in the
// text are not encoded twice.
std::string PercentEncodedNonAscii(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        // A plain char may be signed, and a negative value would give indexes outside kHex.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string HttpUrl::HostName() const { return ipv6 ? "[" + host + "]" : host; }

// An IPv6 address needs its brackets here, or the port could not be told from its last group.
std::string HttpUrl::HostHeader() const {
    return port == DefaultPort() ? HostName() : HostName() + ":" + std::to_string(port);
}

// Every check comes before the first assignment to url, so a refused text leaves the caller's
// value as it was.
UrlError ParseHttpUrl(const std::string& text, HttpUrl& url) {
    UrlParts u;
    const UrlError e = SplitUrl(text, true, u);
    if (!u.scheme.empty() && !IsHttpScheme(u.scheme)) return UrlError::kScheme;
    if (e != UrlError::kNone) return e;
    // Only an empty scheme can still fail here, as in "example.com/a".
    if (!IsHttpScheme(u.scheme)) return UrlError::kScheme;
    if (!u.hasAuthority) return UrlError::kMalformed;
    url = HttpUrl();
    url.https = u.scheme == "https";
    // The host is not empty here, since SplitAuthority refuses an empty one.
    url.ipv6 = u.host[0] == '[';
    url.host = url.ipv6 ? u.host.substr(1, u.host.size() - 2) : u.host;
    std::uint32_t v4 = 0;
    url.ipLiteral = url.ipv6 || ParseIpv4(url.host, v4);
    url.port = u.port != -1 ? u.port : url.DefaultPort();
    std::string path = HttpRemoveDotSegments(u.path);
    if (path.empty()) path = "/";
    url.target = PercentEncodedNonAscii(path);
    if (u.hasQuery) url.target += "?" + PercentEncodedNonAscii(u.query);
    return UrlError::kNone;
}

// Both texts must be plain ASCII URLs without user information. On false next is empty, never half
// built.
bool ResolveHttpReference(const std::string& baseText, const std::string& reference, std::string& next) {
    next.clear();
    UrlParts base;
    UrlParts ref;
    if (SplitUrl(baseText, false, base) != UrlError::kNone || !IsHttpScheme(base.scheme) || !base.hasAuthority)
        return false;
    if (SplitUrl(reference, false, ref) != UrlError::kNone) return false;

    // RFC 3986, 5.2.2: the target of the reference, with base as the base URL.
    UrlParts target;
    if (!ref.scheme.empty() || ref.hasAuthority) {
        target = ref;
        target.path = HttpRemoveDotSegments(ref.path);
        if (ref.scheme.empty()) target.scheme = base.scheme;
    } else {
        target = base;
        // A reference of "" or of a fragment alone names the base itself, with its query; "?x=1"
        // replaces only the query.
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
                // The last segment of the base path gives way: "/a/b/c" with "../d" makes
                // "/a/b/../d", which becomes "/a/d". A base without a path counts as "/".
                const std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
                target.path = HttpRemoveDotSegments(dir + ref.path);
            }
            // The base's query belongs to the path just replaced, so it goes even when the
            // reference has none.
            target.hasQuery = ref.hasQuery;
            target.query = ref.query;
        }
    }
    // Catches "mailto:x" and also "http:foo", which has a scheme but no authority.
    if (!IsHttpScheme(target.scheme) || !target.hasAuthority) return false;
    // The scheme is lower case already and an IPv6 host still has its brackets. A port is written
    // only if one was given.
    next = target.scheme + "://" + Lowered(target.host);
    if (target.port != -1) next += ":" + std::to_string(target.port);
    next += target.path.empty() ? "/" : target.path;
    if (target.hasQuery) next += "?" + target.query;
    return true;
}

// Works on the raw text without SplitUrl, so it also handles texts the splitter refuses, user
// information being one reason for that.
std::string WithoutUserInfo(const std::string& text) {
    // The authority starts after "//" at the very beginning or right after the scheme.
    std::string::size_type start = std::string::npos;
    const std::string::size_type colon = text.find(':');
    if (text.compare(0, 2, "//") == 0) {
        start = 0;
    } else if (colon != std::string::npos && text.compare(colon + 1, 2, "//") == 0 &&
               text.find_first_of("/?#") > colon) {
        start = colon + 1;
    }
    if (start == std::string::npos) return text;
    // An "@" in the path, query or fragment is no user information, so the search stops at the
    // authority's end.
    const std::string::size_type end = text.find_first_of("/?#", start + 2);
    const std::string::size_type at = text.rfind('@', end == std::string::npos ? text.size() : end - 1);
    if (at == std::string::npos || at < start + 2) return text;
    std::string out = text;
    out.erase(start + 2, at - start - 1);
    return out;
}

// RFC 3986, 5.2.4.
std::string HttpRemoveDotSegments(std::string in) {
    // Segments move from in to out, and ".." takes the last one back: for "/a/b/../c" out grows to
    // "/a/b", shrinks to "/a" and ends as "/a/c".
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
            // The "/" left in place keeps the final slash, so "/a/b/.." gives "/a/".
            in.replace(0, in == "/.." ? 3 : 4, "/");
            const std::string::size_type slash = out.rfind('/');
            // With nothing left to take back out stays empty, so "/../x" gives "/x" and cannot
            // climb above the root.
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // A segment moves with its leading slash, so the search starts behind it; each turn
            // thus takes at least one character, and "//" is kept.
            const std::string::size_type next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

bool ParseIpv4(const std::string& text, std::uint32_t& address) {
    std::uint32_t value = 0;
    std::string::size_type at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::string::size_type begin = at;
        unsigned n = 0;
        while (at < text.size() && IsDigit(text[at]) && at - begin < 3) n = n * 10 + static_cast<unsigned>(text[at++] - '0');
        const std::string::size_type digits = at - begin;
        // A leading zero is refused because some readers take "010" as octal 8. A fourth digit is
        // not read here, but fails the test for "." or for the end of the text.
        if (digits == 0 || n > 255 || (digits > 1 && text[begin] == '0')) return false;
        value = (value << 8) | n;
    }
    if (at != text.size()) return false;
    address = value;
    return true;
}

// Checks the form only, without brackets: groups counts 16-bit groups, and one "::" may stand for
// the missing ones.
bool IsIpv6Address(const std::string& text) {
    int groups = 0;
    bool gap = false;  // "::" seen
    std::string::size_type at = 0;
    if (text.compare(0, 2, "::") == 0) {
        gap = true;
        at = 2;
        if (at == text.size()) return true;
    } else if (text.empty() || text[0] == ':') {
        return false;
    }
    for (;;) {
        // One group, or a dotted IPv4 address as the last 32 bits.
        const std::string::size_type end = text.find(':', at);
        const std::string group = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::uint32_t v4 = 0;
        if (end == std::string::npos && group.find('.') != std::string::npos) {
            if (!ParseIpv4(group, v4)) return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        for (char c : group)
            if (!IsHexDigit(c)) return false;
        ++groups;
        if (end == std::string::npos) break;
        at = end + 1;
        if (at < text.size() && text[at] == ':') {
            // With two gaps it would be unclear how many groups each stands for.
            if (gap) return false;
            gap = true;
            ++at;
            if (at == text.size()) break;
        } else if (at == text.size()) {
            return false;  // a single ":" at the end
        }
    }
    // "::" stands for at least one group, so at most 7 may be written beside it; without it all 8
    // must be.
    return gap ? groups <= 7 : groups == 8;
}

}  // namespace DuRezoviz
