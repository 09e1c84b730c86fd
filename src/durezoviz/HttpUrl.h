#pragma once
// The URLs of CHttpClient, one set of rules for both platforms: the Linux client and the
// WinHTTP client both take a URL apart with ParseHttpUrl and send what it gives, and the
// redirect rules of HttpClient.cpp resolve a Location with ResolveHttpReference.
//
// User information ("user:password@host") is refused everywhere: a login URL is written
// into the log on every attempt, so a password in it would end up in the log file, and
// over http it would cross the network in the clear as Basic authorization. The login
// service takes its credentials in the form body. WithoutUserInfo gives the text to log
// for a URL that may hold some.
//
// Thread rules: plain functions on values; safe from any thread.
#include <cstdint>
#include <string>

namespace DuRezoviz {

// An absolute http or https URL, taken apart for one request.
struct HttpUrl {
    bool https = false;
    std::string host;        // as written (case kept), an IPv6 address without its brackets
    bool ipv6 = false;       // host is an IPv6 address
    bool ipLiteral = false;  // host is an IPv4 address (dotted decimal) or an IPv6 address
    int port = 80;           // the port given, or the scheme's default
    // Path and query as they go into the request line: "/" at least, without "." and ".."
    // segments and without the fragment; every byte outside ASCII percent-encoded, so
    // it is plain ASCII whichever client sends it.
    std::string target;

    int DefaultPort() const { return https ? 443 : 80; }
    // The host as in a URL or a Host header: an IPv6 address in brackets.
    std::string HostName() const;
    // HostName() with ":port" when the port is not the scheme's default: the Host header.
    std::string HostHeader() const;
};

enum class UrlError {
    kNone,
    kMalformed,  // blanks, control characters or backslashes; a bad host or port
    kScheme,     // not http:// or https://
    kUserInfo,   // "user[:password]@" before the host
};

// Takes an absolute http(s) URL apart by the rules above. The scheme and host are read in
// any case; a host is letters, digits, "-", "." and "_", or an IPv6 address in brackets;
// a port is 1..65535 ("host:" is the default port). Leaves url unspecified on failure.
UrlError ParseHttpUrl(const std::string& text, HttpUrl& url);

// The absolute URL that reference leads to from base (RFC 3986, 5.2), both http(s) URLs
// by the rules of ParseHttpUrl except that neither may hold bytes outside ASCII (a peer's
// Location is kept to plain text). The result has its scheme and host in lower case, the
// port as given, no dot segments and no fragment. False when either is unusable or the
// target is not http(s).
bool ResolveHttpReference(const std::string& base, const std::string& reference, std::string& target);

// text with the user information of its authority taken out ("http://u:p@h/x" gives
// "http://h/x"); anything else as it is. For the log.
std::string WithoutUserInfo(const std::string& text);

// RFC 3986, 5.2.4: the path without its "." and ".." segments ("/a/./b/../c" -> "/a/c").
std::string HttpRemoveDotSegments(std::string path);

// "a.b.c.d", four decimal numbers 0..255 without leading zeros: true and the address
// (most significant byte first in the value).
bool ParseIpv4(const std::string& text, std::uint32_t& address);

// The text forms of an IPv6 address (RFC 4291, 2.2): eight groups of 1..4 hex digits, one
// "::" for a run of zero groups, the last 32 bits in dotted decimal if wanted.
bool IsIpv6Address(const std::string& text);

}  // namespace DuRezoviz
