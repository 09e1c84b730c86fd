#pragma once
// The HTTP proxy the Linux client takes from the environment, as libcurl took it: the
// decision alone, on an environment handed in (the client passes the process's own,
// the tests tables of their own). The WinHTTP client uses the system's proxy instead.
//
// http_proxy for http (the lower-case name only: HTTP_PROXY may be set by a CGI request),
// https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for both when those are not
// set; an empty value counts as not set. A proxy URL names an HTTP proxy (no scheme or
// http://, port 1080 unless given, user information for Basic authentication towards the
// proxy). Loopback names and addresses never go through a proxy (it could not reach this
// machine's loopback services), nor the hosts in no_proxy or NO_PROXY.
//
// Thread rules: plain functions on values; safe from any thread.
#include <map>
#include <string>

#include "durezoviz/HttpUrl.h"

namespace DuRezoviz {

// Variable name -> value; names not in it are not set.
using HttpProxyEnvironment = std::map<std::string, std::string>;

struct HttpProxy {
    enum Kind {
        kDirect,     // no proxy for this URL
        kVia,        // through the proxy at
        kNotHttp,    // a proxy is set but speaks another protocol (socks5://...)
        kMalformed,  // a proxy is set but its address is no usable URL
    };
    Kind kind = kDirect;
    HttpUrl at;                 // the proxy's host and port (kVia)
    std::string authorization;  // "Basic ..." for the proxy, or ""
};

// The proxy for a request to target under env.
HttpProxy FindHttpProxy(const HttpUrl& target, const HttpProxyEnvironment& env);

// The proxy variables of this process's environment (those named above).
HttpProxyEnvironment ProcessProxyEnvironment();

// Whether host (no brackets) is in a no-proxy list: entries separated by commas or blanks;
// "*" is every host; a name matches itself and the names below it (".example" and
// "example" both match "login.example"), in any case and with or without a final dot; an
// IPv4 entry may be a range ("10.0.0.0/8"); an IPv6 entry may have brackets.
bool NoProxyFor(const std::string& host, const std::string& list);

}  // namespace DuRezoviz
