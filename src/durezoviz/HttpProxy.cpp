// The environment's HTTP proxy (HttpProxy.h).
#include "durezoviz/HttpProxy.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace DuRezoviz {

namespace {

// ProcessProxyEnvironment copies these names and no others, so a variable newly looked up in
// FindHttpProxy must be added here too. Capital HTTP_PROXY is in neither place: under CGI a
// request's Proxy header arrives by that name.
const char* const kVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// ASCII only and independent of the locale; unlike std::tolower it also takes negative char
// values.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first of names set to a non-empty value in env; null when none is.
const std::string* FirstSet(const HttpProxyEnvironment& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto it = env.find(name);
        // An empty value counts as unset, so the next name gets its turn. The pointer refers into
        // env and lasts only as long as that entry.
        if (it != env.end() && !it->second.empty()) return &it->second;
    }
    return nullptr;
}

std::string PercentDecoded(const std::string& s) {
    auto hex = [](char c) {
        const char l = Lower(c);
        return IsDigit(l) ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A broken or cut-off escape such as "%4" or "%zz" is copied as it stands; "%40" gives 4 *
        // 16 + 0 = 64, '@'.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string Base64(const std::string& in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the unsigned char casts, a byte above 0x7f could be sign-extended and overwrite
        // the bits of its neighbours.
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over: "a:" becomes "YTo=", a single byte ends in "==".
    if (i < in.size()) {
        const bool two = i + 1 < in.size();
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (two ? static_cast<unsigned char>(in[i + 1]) << 8 : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// "Basic ..." for the user information "user[:password]" (percent-encoded).
std::string BasicAuthorization(const std::string& userInfo) {
    // Split before decoding, so an encoded colon (%3A) in the user name does not move the split.
    // Without a colon the password is empty, but the colon is still sent.
    const std::string::size_type colon = userInfo.find(':');
    return "Basic " + Base64(PercentDecoded(userInfo.substr(0, colon)) + ":" +
                             (colon == std::string::npos ? std::string() : PercentDecoded(userInfo.substr(colon + 1))));
}

// An IPv4 address against "a.b.c.d[/bits]"; false when either is no IPv4 text.
bool InIpv4Range(const std::string& host, const std::string& entry) {
    const std::string::size_type slash = entry.find('/');
    std::uint32_t h = 0;
    std::uint32_t net = 0;
    if (!ParseIpv4(host, h) || !ParseIpv4(entry.substr(0, slash), net)) return false;
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string b = entry.substr(slash + 1);
        // One or two digits only, which keeps atoi within 0 to 99; "/" and "/024" match nothing.
        if (b.empty() || b.size() > 2 || !IsDigit(b[0]) || (b.size() == 2 && !IsDigit(b[1]))) return false;
        bits = std::atoi(b.c_str());
        if (bits > 32) return false;
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0, which matches
    // every IPv4 host. For /8 the mask is 0xff000000.
    const std::uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    return (h & mask) == (net & mask);
}

}  // namespace

bool NoProxyFor(const std::string& host, const std::string& list) {
    std::string h = host;
    for (char& c : h) c = Lower(c);
    while (!h.empty() && h.back() == '.') h.pop_back();
    std::string::size_type at = 0;
    while (at < list.size()) {
        const std::string::size_type end = list.find_first_of(", \t", at);
        std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Moved on before any continue below, otherwise an empty entry between two separators
        // would loop forever.
        at = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        for (char& c : entry) c = Lower(c);
        // Only the entry loses its brackets, so host has to come without them. IPv6 addresses are
        // compared as text, not by value.
        if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (InIpv4Range(h, entry)) return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (h == entry) return true;
        // The suffix must start after a dot: "example.com" covers "api.example.com" (index 15 - 11
        // - 1 = 3 is the dot) but not "notexample.com". The size test keeps the subtraction from
        // wrapping.
        if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// Returns an untouched HttpProxy when no variable is set or the target is exempt; the exemption is
// checked first, so a bad proxy value does not matter for such a target.
HttpProxy FindHttpProxy(const HttpUrl& target, const HttpProxyEnvironment& env) {
    HttpProxy proxy;
    const std::string* value = target.https ? FirstSet(env, {"https_proxy", "HTTPS_PROXY"}) : FirstSet(env, {"http_proxy"});
    if (!value) value = FirstSet(env, {"all_proxy", "ALL_PROXY"});
    if (!value) return proxy;
    // The local names stay exempt whatever no_proxy says; its entries are only added.
    std::string noProxy = "127.0.0.1,localhost,::1";
    if (const std::string* extra = FirstSet(env, {"no_proxy", "NO_PROXY"})) noProxy += "," + *extra;
    if (NoProxyFor(target.host, noProxy)) return proxy;

    std::string text = *value;
    const std::string::size_type scheme = text.find("://");
    if (scheme != std::string::npos) {
        std::string name = text.substr(0, scheme);
        for (char& c : name) c = Lower(c);
        if (name != "http") {
            proxy.kind = HttpProxy::kNotHttp;  // only HTTP proxies
            return proxy;
        }
        text.erase(0, scheme + 3);
    }
    // Cut before the '@' search, so an '@' in a path is not taken for credentials. A '/', '?' or
    // '#' in a password must therefore be percent-encoded.
    text = text.substr(0, text.find_first_of("/?#"));
    // The last '@' separates, so "u:p@ss@host" gives "u:p@ss" and "host".
    const std::string::size_type atSign = text.rfind('@');
    if (atSign != std::string::npos) {
        proxy.authorization = BasicAuthorization(text.substr(0, atSign));
        text.erase(0, atSign + 1);
    }
    // The proxy's authority, read as an http URL's with 1080 as its default port.
    const bool portGiven = text.find(':', text.empty() || text[0] != '[' ? 0 : text.find(']')) != std::string::npos;
    if (ParseHttpUrl("http://" + text + (portGiven ? "" : ":1080") + "/", proxy.at) != UrlError::kNone) {
        // Drops the authorization set above and whatever the parser left in at.
        proxy = HttpProxy();
        proxy.kind = HttpProxy::kMalformed;
        return proxy;
    }
    proxy.kind = HttpProxy::kVia;
    return proxy;
}

HttpProxyEnvironment ProcessProxyEnvironment() {
    HttpProxyEnvironment env;
    for (const char* name : kVariables) {
        // getenv returns null for an unset name; the value is copied, so later changes to the
        // environment do not reach env.
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
}

}  // namespace DuRezoviz
