// The Linux client's choice of an HTTP proxy (HttpProxy.h), on environments of the test's
// own: which variable counts for which URL, which hosts go direct, and what a proxy URL
// gives. (http_client_test sends requests through a proxy from the real environment.)
#include <gtest/gtest.h>

#include <string>

#include "durezoviz/HttpProxy.h"

using DuRezoviz::FindHttpProxy;
using DuRezoviz::HttpProxy;
using DuRezoviz::HttpProxyEnvironment;
using DuRezoviz::HttpUrl;

// Each row hands FindHttpProxy a parsed URL and an environment of its own, so the real environment
// of the machine has no say. For https the rows fix the order https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY, and a variable set to "" counts as unset: with https_proxy empty, p2.test:2 from
// HTTPS_PROXY is taken. The upper-case HTTP_PROXY is ignored, since a CGI server puts a request's
// Proxy header under that name. The exceptions follow the same pattern: a non-empty no_proxy hides
// NO_PROXY, an empty one does not. NoProxyList below tests the matching of that list alone.
TEST(HttpProxy, WhichVariableAndWhere) {
    struct {
        const char* name;
        HttpProxyEnvironment env;
        const char* url;
        HttpProxy::Kind kind;
        const char* hostHeader;  // of the proxy (kVia)
        // The whole header value, with user and password percent-decoded before encoding
        // ("agent%401" is agent@1). The password begins after the first colon, so "pa:ss" keeps
        // its own. A user without a password is still encoded with the colon.
        const char* authorization;
    } const cases[] = {
        {"nothing set", {}, "http://login.test/a", HttpProxy::kDirect, "", ""},
        {"http_proxy for http", {{"http_proxy", "http://proxy.test:3128"}}, "http://login.test/a", HttpProxy::kVia,
         "proxy.test:3128", ""},
        {"HTTP_PROXY never", {{"HTTP_PROXY", "http://proxy.test:3128"}}, "http://login.test/a", HttpProxy::kDirect, "",
         ""},
        {"http_proxy not for https", {{"http_proxy", "proxy.test:1"}}, "https://login.test/a", HttpProxy::kDirect, "",
         ""},
        {"https_proxy first", {{"https_proxy", "p1.test:1"}, {"HTTPS_PROXY", "p2.test:2"}, {"all_proxy", "p3.test:3"}},
         "https://login.test/a", HttpProxy::kVia, "p1.test:1", ""},
        {"HTTPS_PROXY next", {{"https_proxy", ""}, {"HTTPS_PROXY", "p2.test:2"}}, "https://login.test/a",
         HttpProxy::kVia, "p2.test:2", ""},
        {"all_proxy for both", {{"all_proxy", "p3.test:3"}, {"ALL_PROXY", "p4.test:4"}}, "http://login.test/a",
         HttpProxy::kVia, "p3.test:3", ""},
        {"ALL_PROXY last", {{"ALL_PROXY", "p4.test"}}, "https://login.test/a", HttpProxy::kVia, "p4.test:1080", ""},
        {"scheme in any case, credentials percent-decoded",
         {{"http_proxy", "HTTP://agent%401:pa:ss@[::2]:8080/ignored?x#y"}}, "http://login.test/a", HttpProxy::kVia,
         "[::2]:8080", "Basic YWdlbnRAMTpwYTpzcw=="},
        {"user without password", {{"http_proxy", "u@proxy.test"}}, "http://login.test/a", HttpProxy::kVia,
         "proxy.test:1080", "Basic dTo="},
        {"socks is no HTTP proxy", {{"http_proxy", "socks5://proxy.test:1080"}}, "http://login.test/a",
         HttpProxy::kNotHttp, "", ""},
        {"unusable proxy address", {{"http_proxy", "http://proxy test:1"}}, "http://login.test/a",
         HttpProxy::kMalformed, "", ""},
        {"unusable proxy port", {{"http_proxy", "proxy.test:99999"}}, "http://login.test/a", HttpProxy::kMalformed, "",
         ""},
        // This machine's loopback services are always reached directly.
        {"loopback address", {{"http_proxy", "proxy.test:1"}}, "http://127.0.0.1:8080/a", HttpProxy::kDirect, "", ""},
        {"localhost", {{"all_proxy", "proxy.test:1"}}, "http://LocalHost./a", HttpProxy::kDirect, "", ""},
        {"loopback IPv6", {{"all_proxy", "proxy.test:1"}}, "http://[::1]:8080/a", HttpProxy::kDirect, "", ""},
        {"other loopback addresses do go through", {{"all_proxy", "proxy.test:1"}}, "http://127.0.0.2/a",
         HttpProxy::kVia, "proxy.test:1", ""},
        {"no_proxy", {{"http_proxy", "proxy.test:1"}, {"no_proxy", "login.test"}}, "http://login.test/a",
         HttpProxy::kDirect, "", ""},
        {"NO_PROXY when no_proxy is empty", {{"http_proxy", "proxy.test:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
         "http://login.test/a", HttpProxy::kDirect, "", ""},
        {"no_proxy before NO_PROXY", {{"http_proxy", "proxy.test:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}},
         "http://login.test/a", HttpProxy::kVia, "proxy.test:1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpUrl url;
        // An ASSERT, because the choice below means nothing for a URL that did not parse; it ends
        // the whole test, not just this row.
        ASSERT_EQ(DuRezoviz::ParseHttpUrl(c.url, url), DuRezoviz::UrlError::kNone);
        const HttpProxy p = FindHttpProxy(url, c.env);
        EXPECT_EQ(p.kind, c.kind);
        if (c.kind == HttpProxy::kVia) {
            // Host and port as parsed from the variable: a missing port becomes 1080, an IPv6 host
            // keeps its brackets, and path, query and fragment are dropped, so the
            // "[::2]:8080/ignored?x#y" row gives [::2]:8080.
            EXPECT_EQ(p.at.HostHeader(), c.hostHeader);
        }
        // Checked for every kind: a result other than kVia must carry no credentials.
        EXPECT_EQ(p.authorization, c.authorization);
    }
}

TEST(HttpProxy, NoProxyList) {
    struct {
        const char* host;
        // Entries are separated by commas, spaces or tabs, and empty ones are skipped. A lone "."
        // or a prefix length that is missing, not a number or above 32 matches nothing, while /0
        // matches any IPv4 address.
        const char* list;
        bool direct;
    } const cases[] = {
        {"login.test", "login.test", true},
        {"Login.Test.", "LOGIN.TEST", true},
        {"a.login.test", "login.test", true},
        {"a.login.test", ".login.test", true},
        {"login.test", ".login.test.", true},
        {"xlogin.test", "login.test", false},
        {"login.test", "ogin.test", false},
        {"login.test", "a.login.test", false},
        {"login.test", " , other.test\tlogin.test", true},
        {"anything", "other, *", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.0/24", true},
        {"10.1.3.3", "10.1.2.0/24", false},
        {"10.1.2.3", "0.0.0.0/0", true},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.0.0.0/", false},
        {"10.1.2.3", "10.0.0.0/x", false},
        {"2001:db8::1", "[2001:DB8::1]", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"login.test", "", false},
        {"login.test", ".", false},
    };
    for (const auto& c : cases) {
        // The list is quoted in the trace so that an empty one or one with leading blanks can be
        // recognised.
        SCOPED_TRACE(std::string(c.host) + " in \"" + c.list + "\"");
        EXPECT_EQ(DuRezoviz::NoProxyFor(c.host, c.list), c.direct);
    }
}
