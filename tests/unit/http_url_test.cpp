// The URL rules of the HTTP client (HttpUrl.h), which both builds share: what a URL gives
// for the request, what is refused and why, and what of a URL may reach the log.
#include <gtest/gtest.h>

#include <string>

#include "durezoviz/HttpUrl.h"

using DuRezoviz::HttpUrl;
using DuRezoviz::ParseHttpUrl;
using DuRezoviz::UrlError;

TEST(HttpUrl, AcceptedUrlsAndWhatTheyGive) {
    struct {
        const char* text;
        bool https;
        const char* host;
        bool ipLiteral;
        int port;
        const char* target;
        const char* hostHeader;
    } const cases[] = {
        {"http://127.0.0.1:8080/index.php?module=interface&action=getims", false, "127.0.0.1", true, 8080,
         "/index.php?module=interface&action=getims", "127.0.0.1:8080"},
        {"HTTPS://Login.Example/a", true, "Login.Example", false, 443, "/a", "Login.Example"},
        {"https://login.example:443", true, "login.example", false, 443, "/", "login.example"},
        {"http://login.example:80/", false, "login.example", false, 80, "/", "login.example"},
        {"http://login.example:/x", false, "login.example", false, 80, "/x", "login.example"},
        {"http://h_1.example:65535?q", false, "h_1.example", false, 65535, "/?q", "h_1.example:65535"},
        {"http://h/a/./b/../c#frag?x", false, "h", false, 80, "/a/c", "h"},
        {"http://h/../../x?y=/../z", false, "h", false, 80, "/x?y=/../z", "h"},
        {"http://h/a?", false, "h", false, 80, "/a?", "h"},
        // Bytes outside ASCII go out percent-encoded, in the path and in the query alike.
        {"http://h/\xE7\x99\xBB?n=\xE4\xB8\xAD&m=%41", false, "h", false, 80, "/%e7%99%bb?n=%e4%b8%ad&m=%41", "h"},
        // An "@" after the authority is no user information.
        {"http://h/login@2?mail=a@b", false, "h", false, 80, "/login@2?mail=a@b", "h"},
        {"http://[::1]:8080/a", false, "::1", true, 8080, "/a", "[::1]:8080"},
        {"https://[2001:DB8::10.1.2.3]/", true, "2001:DB8::10.1.2.3", true, 443, "/", "[2001:DB8::10.1.2.3]"},
        {"http://[1:2:3:4:5:6:7:8]/", false, "1:2:3:4:5:6:7:8", true, 80, "/", "[1:2:3:4:5:6:7:8]"},
        // Looks like an address but is none: a name to look up.
        {"http://10.1.2.300/", false, "10.1.2.300", false, 80, "/", "10.1.2.300"},
        {"http://010.1.2.3/", false, "010.1.2.3", false, 80, "/", "010.1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HttpUrl u;
        ASSERT_EQ(ParseHttpUrl(c.text, u), UrlError::kNone);
        EXPECT_EQ(u.https, c.https);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.ipLiteral, c.ipLiteral);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.target, c.target);
        EXPECT_EQ(u.HostHeader(), c.hostHeader);
    }
}

// The refusals, each for its reason. User information is refused whatever it holds, even
// an empty one: one rule for both builds, so a URL never works on one and fails on the other.
TEST(HttpUrl, RefusedUrls) {
    struct {
        const char* text;
        UrlError why;
    } const cases[] = {
        {"http://user:pass@127.0.0.1:8080/login", UrlError::kUserInfo},
        {"https://user@login.example/", UrlError::kUserInfo},
        {"http://@login.example/", UrlError::kUserInfo},
        {"http://a:b@c@login.example/", UrlError::kUserInfo},
        {"http://agent%401:p%3Ass@[::1]/", UrlError::kUserInfo},
        {"", UrlError::kScheme},
        {"ftp://127.0.0.1/x", UrlError::kScheme},
        {"file:///etc/passwd", UrlError::kScheme},
        {"127.0.0.1/index.php", UrlError::kScheme},
        {"localhost:8080/index.php", UrlError::kScheme},
        {"//127.0.0.1/a", UrlError::kScheme},
        {"http:/127.0.0.1/a", UrlError::kMalformed},
        {"http://", UrlError::kMalformed},
        {"http://:80/", UrlError::kMalformed},
        {" http://127.0.0.1/", UrlError::kMalformed},
        {"http://127.0.0.1/a b", UrlError::kMalformed},
        {"http://127.0.0.1/a\r\nX-Injected: 1", UrlError::kMalformed},
        {"http://127.0.0.1/a\x7f", UrlError::kMalformed},
        {"http://127.0.0.1\\evil.example/", UrlError::kMalformed},
        {"http://127.0.0.1/a\\b", UrlError::kMalformed},
        {"http://h\xC3\xA9.example/", UrlError::kMalformed},
        {"http://h%2e.example/", UrlError::kMalformed},
        {"http://127.0.0.1:0/", UrlError::kMalformed},
        {"http://127.0.0.1:65536/", UrlError::kMalformed},
        {"http://127.0.0.1:080000/", UrlError::kMalformed},
        {"http://127.0.0.1:8o/", UrlError::kMalformed},
        {"http://[::1/", UrlError::kMalformed},
        {"http://[]/", UrlError::kMalformed},
        {"http://[::1]x/", UrlError::kMalformed},
        {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::kMalformed},
        {"http://[1::2::3]/", UrlError::kMalformed},
        {"http://[12345::1]/", UrlError::kMalformed},
        {"http://[::1:]/", UrlError::kMalformed},
        {"http://[:1::2]/", UrlError::kMalformed},
        {"http://[fe80::1%25eth0]/", UrlError::kMalformed},
        {"http://[::256.1.1.1]/", UrlError::kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HttpUrl u;
        EXPECT_EQ(ParseHttpUrl(c.text, u), c.why);
    }
}

TEST(HttpUrl, UserInfoNeverReachesTheLog) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"http://agent:Pw@127.0.0.1:8080/index.php?x=@1", "http://127.0.0.1:8080/index.php?x=@1"},
        {"https://a:b@c@login.example", "https://login.example"},
        {"HTTP://user@h?q#f", "HTTP://h?q#f"},
        {"//user:pw@h/x", "//h/x"},
        {"http://h/path@x", "http://h/path@x"},
        {"http://h?a@b", "http://h?a@b"},
        {"mailto:a@b", "mailto:a@b"},
        {"not a url @ all", "not a url @ all"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DuRezoviz::WithoutUserInfo(c.text), c.shown);
    }
}
