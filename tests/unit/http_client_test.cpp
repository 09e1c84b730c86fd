// CHttpClient::Post against a loopback server of the test's own (http_test_server.h), so
// every answer, stall and abuse can be staged exactly. Short time-outs keep it quick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "durezoviz/Clock.h"
#include "durezoviz/HttpClient.h"
#include "http_test_server.h"
#ifndef _WIN32
#include <fstream>
#include <iterator>

#include "durezoviz/OpenSsl_posix.h"
#endif
#include "support/LogCapture.h"

using DuRezoviz::CHttpClient;
using DuRezoviz::CURLClient;
using dctest::LogCapture;
using httptest::Request;
using httptest::Server;

namespace {

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(CURLClient::Initialize()); }
    void TearDown() override { CURLClient::CleanUp(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

Server::Handler Answer(const std::string& raw) {
    return [raw](Server::Conn& c, const Request&) { c.Send(raw); };
}

}  // namespace

TEST(HttpPost, DefaultTimeoutsAndSetter) {
    CHttpClient client;
    EXPECT_EQ(client.ConnectTimeoutMs(), 5000);
    EXPECT_EQ(client.TotalTimeoutMs(), 10000);
    client.SetTimeouts(700, 1500);
    EXPECT_EQ(client.ConnectTimeoutMs(), 700);
    EXPECT_EQ(client.TotalTimeoutMs(), 1500);
    client.SetTimeouts(0, -1);
    EXPECT_EQ(client.ConnectTimeoutMs(), 5000);
    EXPECT_EQ(client.TotalTimeoutMs(), 10000);
}

// The request goes out as a form POST with the body byte for byte, path and query intact.
TEST(HttpPost, SendsFormBodyAndReturnsAnswer) {
    const std::string json = "{\"status\":\"success\",\"data\":{\"ims\":\"\xE4\xB8\xAD\"}}";
    Server server(Answer(Server::Response(200, json, "Content-Type: application/json\r\n")));
    const std::string body = "callid=a b&callsecret=x=y&z%26\xE4\xB8\xAD";
    CHttpClient client;
    client.SetTimeouts(2000, 3000);
    std::string answer = "stale";
    ASSERT_EQ(client.Post(server.Url("/index.php?module=interface&controller=soft&action=getims"),
                          body, answer),
              CHttpClient::kOk);
    EXPECT_EQ(answer, json);
    EXPECT_EQ(client.LastPlatformError(), 0);

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Line(),
              "POST /index.php?module=interface&controller=soft&action=getims HTTP/1.1");
    EXPECT_TRUE(requests[0].HasHeader("Content-Type: application/x-www-form-urlencoded"))
        << requests[0].head;
    EXPECT_EQ(requests[0].body, body);
}

// Every 2xx is success; an empty body and an empty answer are fine.
TEST(HttpPost, SuccessStatusesAndEmptyBodies) {
    for (int status : {200, 201, 204}) {
        SCOPED_TRACE(status);
        const std::string reply = status == 204 ? "" : "ok";
        Server server(Answer(Server::Response(status, reply)));
        CHttpClient client;
        client.SetTimeouts(2000, 3000);
        std::string answer;
        EXPECT_EQ(client.Post(server.Url(), "", answer), CHttpClient::kOk);
        EXPECT_EQ(answer, reply);
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Line(), "POST / HTTP/1.1");
        EXPECT_TRUE(requests[0].body.empty());
    }
}

// A non-2xx status is a failed attempt, reported as -status; a 301 or 302 is not followed.
TEST(HttpPost, NonSuccessStatusIsMinusStatus) {
    struct {
        int status;
        std::string extra;
    } const cases[] = {
        {404, ""},
        {500, ""},
        {503, "Retry-After: 1\r\n"},
        {403, ""},
        {302, "Location: /elsewhere\r\n"},
        {301, "Location: http://127.0.0.1:1/\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Server server(Answer(Server::Response(c.status, "{\"status\":\"success\"}", c.extra)));
        CHttpClient client;
        client.SetTimeouts(2000, 3000);
        std::string answer;
        EXPECT_EQ(client.Post(server.Url("/login"), "callid=1&callsecret=2", answer), -c.status);
        // Only the one request: a redirect would have produced a second one.
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

TEST(HttpPost, ConnectionRefusedIsAConnectError) {
    CHttpClient client;
    client.SetTimeouts(2000, 3000);
    std::string answer = "stale";
    const int port = dctest::ClosedPort();
    EXPECT_EQ(client.Post("http://127.0.0.1:" + std::to_string(port) + "/", "a=b", answer),
              CHttpClient::kErrConnect);
    EXPECT_TRUE(answer.empty());
    EXPECT_NE(client.LastPlatformError(), 0);
}

TEST(HttpPost, UnusableUrlsAreRefusedUpFront) {
    const char* const urls[] = {
        "", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", " http://127.0.0.1/",
        "127.0.0.1/index.php", "http://",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        CHttpClient client;
        client.SetTimeouts(1000, 1000);
        std::string answer;
        EXPECT_EQ(client.Post(url, "a=b", answer), CHttpClient::kErrBadUrl);
    }
}

// A URL with user information is refused on both builds before anything is sent, and the
// refusal is logged without the credentials (HttpUrl.h says why there is no Basic
// authorization from a URL).
TEST(HttpPost, UserInformationIsRefusedAndNeverLogged) {
    Server server(Answer(Server::Response(200, "ok")));
    const std::string port = std::to_string(server.Port());
    for (const std::string userInfo : {"agent:Pw-Zq81@", "agent@", "agent:Pw-Zq81%40x@"}) {
        SCOPED_TRACE(userInfo);
        LogCapture log;
        CHttpClient client;
        client.SetTimeouts(1000, 1000);
        std::string answer = "stale";
        EXPECT_EQ(client.Post("http://" + userInfo + "127.0.0.1:" + port + "/login?a=1", "a=b", answer),
                  CHttpClient::kErrBadUrl);
        EXPECT_TRUE(answer.empty());
        EXPECT_NE(client.LastPlatformError(), 0);
        EXPECT_TRUE(log.Has("http://127.0.0.1:" + port + "/login?a=1")) << log.Dump();
        EXPECT_FALSE(log.Has("Pw-Zq81")) << log.Dump();
        EXPECT_FALSE(log.Has("agent")) << log.Dump();
    }
    EXPECT_TRUE(server.Requests().empty());
}

// The server reads the request and then says nothing: the total time-out ends the wait.
// (The server would close after 20 s, which would show up as a transport error.)
TEST(HttpPost, SilentServerTimesOut) {
    Server server([](Server::Conn& c, const Request&) { c.Sleep(20000); });
    CHttpClient client;
    client.SetTimeouts(1000, 1500);
    std::string answer;
    EXPECT_EQ(client.Post(server.Url(), "a=b", answer), CHttpClient::kErrTimeout);
    EXPECT_TRUE(answer.empty());
}

// Data keeps trickling in, so no single read ever times out; the whole-exchange limit
// must still end the attempt. The body would take about 6 s at this pace.
TEST(HttpPost, DrippingServerHitsTheTotalTimeout) {
    const int total = 60;
    Server server([](Server::Conn& c, const Request&) {
        if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"))
            return;
        for (int i = 0; i < total; ++i)
            if (!c.Send("x") || !c.Sleep(100)) return;
    });
    CHttpClient client;
    client.SetTimeouts(1000, 1500);
    std::string answer;
    EXPECT_EQ(client.Post(server.Url(), "a=b", answer), CHttpClient::kErrTimeout);
    EXPECT_TRUE(answer.empty());
}

// A clock that moves on by step every time it is read: a client that reads it before
// every read of the socket runs out of time after a known number of reads, however fast
// the bytes come.
class SteppingClock : public DuRezoviz::IMonotonicClock {
public:
    explicit SteppingClock(int stepMs) : m_stepUs(stepMs * 1000LL) {}
    DuRezoviz::CQvTime now() override {
        return DuRezoviz::CQvTime::microSeconds(m_us.fetch_add(m_stepUs) + m_stepUs);
    }

private:
    const long long m_stepUs;
    std::atomic<long long> m_us{1000LL * 1000 * 1000};
};

// Bytes that are always there to read never let a read wait, so only a deadline looked at
// before every read ends the exchange. The body is sent as fast as the client takes it
// (about 60 reads); on the real clock it arrives whole well within the limit, on a clock
// that moves 100 ms per look the 3 s are gone long before the last byte.
TEST(HttpPost, DeadlineHoldsWhileBytesKeepComing) {
    const std::string body(1000 * 1000, 'b');
    struct {
        const char* name;
        int stepMs;  // 0: the real clock
        int expected;
    } const cases[] = {
        {"real_clock", 0, CHttpClient::kOk},
        {"clock_moves_per_look", 100, CHttpClient::kErrTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Answer(Server::Response(200, body)));
        SteppingClock clock(c.stepMs);
        CHttpClient client;
        client.SetTimeouts(2000, 3000);
        if (c.stepMs > 0) client.SetClock(&clock);
        std::string answer;
        EXPECT_EQ(client.Post(server.Url(), "a=b", answer), c.expected);
        EXPECT_EQ(answer.size(), c.expected == CHttpClient::kOk ? body.size() : 0u);
        if (c.expected == CHttpClient::kErrTimeout) {
            EXPECT_EQ(client.LastErrorText().rfind("timed out", 0), 0u) << client.LastErrorText();
        }
    }
}

// Hostile servers that never stop sending framing: an endless stream of 100 Continue, and
// a chunked body dripped as 1-byte chunks each behind a 1000-byte extension. The Linux
// client cuts them by the count of interim answers and the cap on framing bytes (so its
// memory stays bounded: the cap is hit, not the clock); WinHTTP reads the 1xx answers and
// chunks itself and the deadline ends it. Either way the Post fails, and ends.
TEST(HttpPost, EndlessFramingEnds) {
    const std::string dripChunk = "1;" + std::string(1000, 'e') + "\r\na\r\n";
    struct {
        const char* name;
        std::string head;    // sent once
        std::string repeat;  // then again and again, until the client goes
        int linuxResult;
        const char* linuxWords;
    } const cases[] = {
        {"endless_100_continue", "", "HTTP/1.1 100 Continue\r\n\r\n", CHttpClient::kErrTransport,
         "too many interim (1xx) responses"},
        {"drip_with_long_chunk_extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", dripChunk,
         CHttpClient::kErrTooLarge, "framing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<long long> sent{0};
        Server server([&c, &sent](Server::Conn& conn, const Request&) {
            if (!conn.Send(c.head)) return;
            // Ends when the client goes, or after 64 MiB at the most.
            for (long long n = 0; n < (64LL << 20); n += static_cast<long long>(c.repeat.size())) {
                // Each piece cut in two: the client's reads end in the middle of a line.
                const std::size_t half = c.repeat.size() / 2;
                if (!conn.Send(c.repeat.substr(0, half)) || !conn.Send(c.repeat.substr(half))) break;
                sent = n;
            }
        });
        CHttpClient client;
        client.SetTimeouts(2000, 4000);
        std::string answer;
        const auto start = std::chrono::steady_clock::now();
        const int rc = client.Post(server.Url(), "a=b", answer);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_TRUE(answer.empty());
#ifdef _WIN32
        EXPECT_LT(rc, 0);
        EXPECT_FALSE(client.LastErrorText().empty());
#else
        EXPECT_EQ(rc, c.linuxResult);
        EXPECT_NE(client.LastErrorText().find(c.linuxWords), std::string::npos) << client.LastErrorText();
#endif
    }
}

// Every failure comes with its cause in words: the words of its number first, then what
// the platform said; a success leaves none.
TEST(HttpPost, FailureCausesInWords) {
    struct {
        const char* name;
        std::string raw;  // the server's answer; "" for no server at all
        int expected;
    } const cases[] = {
        {"refused", "", CHttpClient::kErrConnect},
        {"http_status", Server::Response(404, "no"), -404},
        {"malformed", "this is not http\r\n\r\n", CHttpClient::kErrTransport},
        {"too_large", "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n", CHttpClient::kErrTooLarge},
        {"ok", Server::Response(200, "fine"), CHttpClient::kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Answer(c.raw));
        const std::string url =
            c.raw.empty() ? "http://127.0.0.1:" + std::to_string(dctest::ClosedPort()) + "/" : server.Url();
        CHttpClient client;
        client.SetTimeouts(2000, 3000);
        std::string answer;
        ASSERT_EQ(client.Post(url, "a=b", answer), c.expected);
        const std::string words = CHttpClient::ResultWords(c.expected);
        EXPECT_EQ(client.LastErrorText().rfind(words, 0), 0u) << client.LastErrorText();
        if (c.expected == CHttpClient::kOk) {
            EXPECT_EQ(client.LastErrorText(), "");
        }
    }
    EXPECT_EQ(CHttpClient::ResultWords(-404), "HTTP status 404");
    EXPECT_EQ(CHttpClient::ResultWords(CHttpClient::kErrConnect), "connection refused or unreachable");
#ifndef _WIN32
    // The system's words for a refused connection after the number's.
    CHttpClient client;
    std::string answer;
    client.Post("http://127.0.0.1:" + std::to_string(dctest::ClosedPort()) + "/", "", answer);
    EXPECT_EQ(client.LastErrorText(), "connection refused or unreachable: Connection refused");
#endif
}

// Answers above 1 MiB fail whether the length is declared or the body just keeps coming;
// exactly 1 MiB still passes.
TEST(HttpPost, AnswerSizeIsBounded) {
    const size_t max = CHttpClient::kMaxAnswerBytes;
    struct {
        const char* name;
        size_t size;
        bool declared;
        int expected;
    } const cases[] = {
        {"exactly_the_limit", max, true, CHttpClient::kOk},
        {"declared_over", max + 1, true, CHttpClient::kErrTooLarge},
        {"undeclared_over", 2 * max, false, CHttpClient::kErrTooLarge},
        {"declared_huge_nothing_sent", 0, true, CHttpClient::kErrTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&c, max](Server::Conn& conn, const Request&) {
            if (c.size == 0) {
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n");
                conn.Sleep(5000);
                return;
            }
            std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (c.declared) head += "Content-Length: " + std::to_string(c.size) + "\r\n";
            if (!conn.Send(head + "\r\n")) return;
            const std::string chunk(64 * 1024, 'a');
            for (size_t sent = 0; sent < c.size; sent += chunk.size())
                if (!conn.Send(chunk.substr(0, std::min(chunk.size(), c.size - sent)))) return;
            (void)max;
        });
        CHttpClient client;
        client.SetTimeouts(2000, 5000);
        std::string answer;
        EXPECT_EQ(client.Post(server.Url(), "a=b", answer), c.expected);
        EXPECT_EQ(answer.size(), c.expected == CHttpClient::kOk ? c.size : 0u);
    }
}

// A server that sends something other than HTTP, or closes without a word.
TEST(HttpPost, BrokenServersAreTransportErrors) {
    struct {
        const char* name;
        std::string raw;
    } const cases[] = {
        {"closes_at_once", ""},
        {"garbage", "this is not http\r\n\r\n"},
#ifndef _WIN32
        // WinHTTP reads this as a complete response with an empty, close-delimited body
        // and does not tell the difference; the empty answer then fails as a login reply.
        {"headers_cut_short", "HTTP/1.1 200 OK\r\nContent-Len"},
#endif
        {"body_cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Answer(c.raw));
        CHttpClient client;
        client.SetTimeouts(1000, 2000);
        std::string answer;
        const int rc = client.Post(server.Url(), "a=b", answer);
        EXPECT_LT(rc, 0);
        EXPECT_NE(rc, CHttpClient::kErrTimeout);
        EXPECT_TRUE(answer.empty());
    }
}

// https to a port that speaks plain HTTP: the handshake fails cleanly, without a hang.
// (WinHTTP: the first https request of the process also sets the TLS floor, 1.2 and 1.3;
// a WinHTTP that refused it would say so in the log, which this one must not.)
TEST(HttpPost, HttpsToPlainHttpPortFails) {
    LogCapture log;
    Server server(Answer(Server::Response(200, "plain")));
    CHttpClient client;
    client.SetTimeouts(2000, 3000);
    std::string answer;
    const int rc =
        client.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/", "a=b", answer);
    EXPECT_TRUE(rc == CHttpClient::kErrTls || rc == CHttpClient::kErrTransport) << rc;
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(client.LastErrorText().rfind(CHttpClient::ResultWords(rc) + ": ", 0), 0u) << client.LastErrorText();
    EXPECT_FALSE(log.Has("TLS 1.2/1.3")) << log.Lines().back().text;
}

// One client object serves attempt after attempt (the login timer reuses it).
TEST(HttpPost, ClientIsReusableAfterFailures) {
    int calls = 0;
    Server server([&calls](Server::Conn& c, const Request&) {
        ++calls;
        c.Send(calls == 1 ? Server::Response(500, "") : Server::Response(200, "second"));
    });
    CHttpClient client;
    client.SetTimeouts(2000, 3000);
    std::string answer;
    EXPECT_EQ(client.Post(server.Url(), "a=1", answer), -500);
    EXPECT_EQ(client.Post("http://127.0.0.1:" + std::to_string(dctest::ClosedPort()) + "/", "a=2",
                          answer),
              CHttpClient::kErrConnect);
    EXPECT_EQ(client.Post(server.Url(), "a=3", answer), CHttpClient::kOk);
    EXPECT_EQ(answer, "second");
}

// The redirect rules on their own: which Locations are followed from which URL, and where
// they lead. "" in next means the redirect is refused.
TEST(HttpRedirect, RulesForTheLocation) {
    struct {
        int status;
        const char* from;
        const char* location;
        const char* next;
    } const cases[] = {
        // The same host: absolute, relative in every form, the fragment dropped.
        {307, "http://127.0.0.1:8080/login", "http://127.0.0.1:8080/v2/login", "http://127.0.0.1:8080/v2/login"},
        {308, "http://127.0.0.1:8080/login", "http://127.0.0.1:8080/v2/login?a=1", "http://127.0.0.1:8080/v2/login?a=1"},
        {307, "http://127.0.0.1:8080/app/login?x=1", "/v2/login", "http://127.0.0.1:8080/v2/login"},
        {307, "http://127.0.0.1:8080/app/login?x=1", "v2/login?y=2", "http://127.0.0.1:8080/app/v2/login?y=2"},
        {307, "http://127.0.0.1:8080/app/sub/login", "../v2/./login", "http://127.0.0.1:8080/app/v2/login"},
        {307, "http://127.0.0.1:8080/app/login", "/../../x", "http://127.0.0.1:8080/x"},
        {307, "http://127.0.0.1:8080/app/login?x=1", "?x=2", "http://127.0.0.1:8080/app/login?x=2"},
        {307, "http://127.0.0.1:8080", "login", "http://127.0.0.1:8080/login"},
        {307, "http://127.0.0.1:8080/a", "//127.0.0.1:8080/b", "http://127.0.0.1:8080/b"},
        {307, "http://127.0.0.1:8080/a", "/b#part", "http://127.0.0.1:8080/b"},
        {308, "http://[::1]:8080/a", "/b", "http://[::1]:8080/b"},
        // Scheme and host in any case; the default port given or not.
        {307, "http://login.example/a", "HTTP://Login.EXAMPLE:80/b", "http://login.example:80/b"},
        {307, "https://login.example:443/a", "https://login.example/b", "https://login.example/b"},
        // The same host from http up to https, on the default port or another.
        {307, "http://login.example:8080/a", "https://login.example/a", "https://login.example/a"},
        {308, "http://login.example/a", "https://login.example:8443/a", "https://login.example:8443/a"},
        {307, "http://127.0.0.1:8080/a", "https://127.0.0.1:8443/a", "https://127.0.0.1:8443/a"},
        // The statuses that turn a POST into a GET, or are no redirect of this kind.
        {301, "http://127.0.0.1:8080/a", "/b", ""},
        {302, "http://127.0.0.1:8080/a", "/b", ""},
        {303, "http://127.0.0.1:8080/a", "/b", ""},
        {300, "http://127.0.0.1:8080/a", "/b", ""},
        {304, "http://127.0.0.1:8080/a", "/b", ""},
        {200, "http://127.0.0.1:8080/a", "/b", ""},
        // Elsewhere: another host, port or scheme.
        {307, "http://127.0.0.1:8080/a", "http://127.0.0.2:8080/a", ""},
        {307, "http://127.0.0.1:8080/a", "http://localhost:8080/a", ""},
        {307, "http://127.0.0.1:8080/a", "//127.0.0.2:8080/a", ""},
        {307, "http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", ""},
        {307, "http://127.0.0.1:8080/a", "http://127.0.0.1/a", ""},
        {307, "https://login.example/a", "http://login.example/a", ""},
        {308, "https://login.example/a", "http://login.example:443/a", ""},
        {307, "http://login.example/a", "http://login.example.evil/a", ""},
        {307, "http://127.0.0.1:8080/a", "ftp://127.0.0.1:8080/a", ""},
        {307, "http://127.0.0.1:8080/a", "javascript:alert(1)", ""},
        {307, "http://127.0.0.1:8080/a", "http:/b", ""},
        // Nothing to follow, or nothing safe to follow.
        {307, "http://127.0.0.1:8080/a", "", ""},
        {307, "http://127.0.0.1:8080/a", "http://user:pw@127.0.0.1:8080/a", ""},
        {307, "http://127.0.0.1:8080/a", "//evil@127.0.0.1:8080/a", ""},
        {307, "http://127.0.0.1:8080/a", "/a b", ""},
        {307, "http://127.0.0.1:8080/a", "/a\r\nSet-Cookie: x=1", ""},
        {307, "http://127.0.0.1:8080/a", "/\\evil.example/a", ""},
        {307, "http://127.0.0.1:8080/a", "/\xE7\x99\xBB\xE5\xBD\x95", ""},
        {307, "http://127.0.0.1:8080/a", "http://127.0.0.1:0/a", ""},
        {307, "http://127.0.0.1:8080/a", "http://127.0.0.1:65536/a", ""},
        {307, "http://127.0.0.1:8080/a", "http://127.0.0.1:80x/a", ""},
        {307, "not a url", "/a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.from + " -> " + c.location);
        std::string next = "stale";
        EXPECT_EQ(CHttpClient::RedirectTarget(c.status, c.from, c.location, next), *c.next != '\0');
        EXPECT_EQ(next, c.next);
    }
}

namespace {

// A loopback server that answers its n-th request with the n-th of a list of answers (the
// last one again once the list runs out); "{port}" in an answer becomes the server's port.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> answers)
        : m_answers(std::move(answers)),
          m_server([this](Server::Conn& c, const Request&) {
              const size_t n = m_count++;
              std::string raw = m_answers[std::min(n, m_answers.size() - 1)];
              const std::string port = std::to_string(m_port.load());
              for (size_t at; (at = raw.find("{port}")) != std::string::npos;) raw.replace(at, 6, port);
              c.Send(raw);
          }) {
        m_port = m_server.Port();
    }
    Server& server() { return m_server; }

private:
    const std::vector<std::string> m_answers;
    std::atomic<size_t> m_count{0};
    std::atomic<int> m_port{0};
    Server m_server;
};

std::string Redirect(int status, const std::string& location, const std::string& body = "moved") {
    return Server::Response(status, body, "Location: " + location + "\r\n");
}

}  // namespace

// Post against servers that redirect: what is followed, where to, with what, and when the
// redirect comes back as the answer instead (logged once, without the body's secret).
TEST(HttpRedirect, PostFollowsOnlySameHostRedirects) {
    const std::string kBody = "callid=agent1&callsecret=s3cr3t";
    const std::string ok = Server::Response(200, "{\"status\":\"success\"}");
    struct {
        const char* name;
        std::vector<std::string> answers;
        int expected;
        std::vector<const char*> lines;  // the request lines the server saw, in order
        const char* logged;              // the Location as logged when not followed; null: none
    } const cases[] = {
        {"307_same_host", {Redirect(307, "http://127.0.0.1:{port}/v2/login?module=x"), ok}, CHttpClient::kOk,
         {"POST /login HTTP/1.1", "POST /v2/login?module=x HTTP/1.1"}, nullptr},
        {"308_same_host", {Redirect(308, "http://127.0.0.1:{port}/v2/login"), ok}, CHttpClient::kOk,
         {"POST /login HTTP/1.1", "POST /v2/login HTTP/1.1"}, nullptr},
        {"307_relative", {Redirect(307, "v2/login"), ok}, CHttpClient::kOk,
         {"POST /login HTTP/1.1", "POST /v2/login HTTP/1.1"}, nullptr},
        {"308_relative_with_dots", {Redirect(308, "./a/../b"), ok}, CHttpClient::kOk,
         {"POST /login HTTP/1.1", "POST /b HTTP/1.1"}, nullptr},
        {"301", {Redirect(301, "/v2/login"), ok}, -301, {"POST /login HTTP/1.1"}, "/v2/login"},
        {"302", {Redirect(302, "/v2/login"), ok}, -302, {"POST /login HTTP/1.1"}, "/v2/login"},
        {"303_secret_in_query", {Redirect(303, "/done?callsecret=s3cr3t"), ok}, -303,
         {"POST /login HTTP/1.1"}, "/done?..."},
        {"307_to_localhost", {Redirect(307, "http://localhost:{port}/v2/login"), ok}, -307,
         {"POST /login HTTP/1.1"}, "http://localhost:{port}/v2/login"},
        {"307_to_127.0.0.2", {Redirect(307, "http://127.0.0.2:{port}/v2/login"), ok}, -307,
         {"POST /login HTTP/1.1"}, "http://127.0.0.2:{port}/v2/login"},
        {"307_other_port", {Redirect(307, "http://127.0.0.1:1/v2/login"), ok}, -307,
         {"POST /login HTTP/1.1"}, "http://127.0.0.1:1/v2/login"},
        {"307_without_location", {Server::Response(307, "moved"), ok}, -307, {"POST /login HTTP/1.1"}, ""},
        {"three_hops",
         {Redirect(307, "/1"), Redirect(308, "/2"), Redirect(307, "/3"), ok},
         CHttpClient::kOk,
         {"POST /login HTTP/1.1", "POST /1 HTTP/1.1", "POST /2 HTTP/1.1", "POST /3 HTTP/1.1"},
         nullptr},
        {"fourth_hop_not_followed",
         {Redirect(307, "/1"), Redirect(307, "/2"), Redirect(307, "/3"), Redirect(307, "/4"), ok},
         -307,
         {"POST /login HTTP/1.1", "POST /1 HTTP/1.1", "POST /2 HTTP/1.1", "POST /3 HTTP/1.1"},
         "/4"},
        {"loop",
         {Redirect(308, "/login")},
         -308,
         {"POST /login HTTP/1.1", "POST /login HTTP/1.1", "POST /login HTTP/1.1", "POST /login HTTP/1.1"},
         "/login"},
        {"followed_then_refused",
         {Redirect(307, "/v2"), Redirect(302, "/v3"), ok},
         -302,
         {"POST /login HTTP/1.1", "POST /v2 HTTP/1.1"},
         "/v3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer scripted(c.answers);
        Server& server = scripted.server();
        LogCapture log;
        CHttpClient client;
        client.SetTimeouts(2000, 5000);
        std::string answer;
        EXPECT_EQ(client.Post(server.Url("/login"), kBody, answer), c.expected);
        EXPECT_EQ(answer, c.expected == CHttpClient::kOk ? "{\"status\":\"success\"}" : "moved");

        // Every request: the same POST, form and body, the method and body kept.
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), c.lines.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].Line(), c.lines[i]);
            EXPECT_TRUE(requests[i].HasHeader("Content-Type: application/x-www-form-urlencoded"))
                << requests[i].head;
            EXPECT_EQ(requests[i].body, kBody);
        }

        const auto refused = log.With("未跟随");
        if (c.logged) {
            std::string location = c.logged;
            const std::string::size_type at = location.find("{port}");
            if (at != std::string::npos) location.replace(at, 6, std::to_string(server.Port()));
            ASSERT_EQ(refused.size(), 1u) << log.Dump();
            EXPECT_EQ(refused[0].text, "[CHttpClient] 登录服务返回重定向 " + std::to_string(-c.expected) +
                                           ", Location = " + location + ", 未跟随");
            EXPECT_FALSE(refused[0].IsError());
        } else {
            EXPECT_TRUE(refused.empty()) << log.Dump();
        }
        // Each redirect followed is logged as well.
        EXPECT_EQ(log.Count(", 跟随"), requests.size() - 1) << log.Dump();
        EXPECT_FALSE(log.Has("s3cr3t")) << log.Dump();
    }
}

// The whole exchange keeps one time limit: three slow redirects, each well inside the
// limit on its own, run out of it together.
TEST(HttpRedirect, RedirectsShareTheTotalTimeout) {
    Server server([](Server::Conn& c, const Request& r) {
        if (r.Line() == "POST /3 HTTP/1.1") {
            c.Send(Server::Response(200, "late"));
            return;
        }
        if (!c.Sleep(600)) return;
        c.Send(Redirect(307, r.Line() == "POST / HTTP/1.1" ? "/1" : r.Line() == "POST /1 HTTP/1.1" ? "/2" : "/3"));
    });
    CHttpClient client;
    client.SetTimeouts(1000, 1500);
    std::string answer;
    EXPECT_EQ(client.Post(server.Url(), "a=b", answer), CHttpClient::kErrTimeout);
    EXPECT_TRUE(answer.empty());
    EXPECT_LE(server.Requests().size(), 3u);
}

// The answer cap counts the bodies of the redirects too.
TEST(HttpRedirect, RedirectBodiesCountTowardsTheAnswerCap) {
    const size_t max = CHttpClient::kMaxAnswerBytes;
    struct {
        const char* name;
        size_t redirectBody;
        size_t finalBody;
        int expected;
    } const cases[] = {
        {"together_at_the_limit", 1000, max - 1000, CHttpClient::kOk},
        {"together_over", 600 * 1024, 600 * 1024, CHttpClient::kErrTooLarge},
        {"redirect_alone_over", max + 1, 10, CHttpClient::kErrTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer scripted({Redirect(307, "/next", std::string(c.redirectBody, 'r')),
                                 Server::Response(200, std::string(c.finalBody, 'f'))});
        CHttpClient client;
        client.SetTimeouts(2000, 5000);
        std::string answer;
        EXPECT_EQ(client.Post(scripted.server().Url(), "a=b", answer), c.expected);
        EXPECT_EQ(answer.size(), c.expected == CHttpClient::kOk ? c.finalBody : 0u);
    }
}

// The ways a server may frame its answer. Each server keeps the connection open after the
// answer unless the case says otherwise, so a client that waits for the close instead of
// reading the framing runs into the time-out.
TEST(HttpPost, AnswerFramings) {
    const size_t max = CHttpClient::kMaxAnswerBytes;
    const std::string atCap(max, 'c');
    auto hex = [](size_t n) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%zx", n);
        return std::string(buf);
    };
    struct {
        const char* name;
        std::string raw;
        bool close;  // the server closes after raw
        int expected;
        std::string answer;
        std::string location;  // the Location logged for a refused redirect
    } const cases[] = {
        {"length_kept_open", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, CHttpClient::kOk, "hello", ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n,\r\n6\r\n world\r\n0\r\n"
         "Trailer-Field: x\r\n\r\n",
         false, CHttpClient::kOk, "hello, world", ""},
        {"chunked_at_the_cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(max - 10) + "\r\n" + atCap.substr(10) +
             "\r\nA\r\n" + atCap.substr(0, 10) + "\r\n0\r\n\r\n",
         false, CHttpClient::kOk, atCap, ""},
        {"chunked_over_the_cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(max) + "\r\n" + atCap + "\r\n1\r\nx\r\n0\r\n\r\n",
         false, CHttpClient::kErrTooLarge, "", ""},
#ifndef _WIN32
        // Our own parser's cases; WinHTTP (under Wine at least) takes a chunked body cut
        // off by the close for a complete one, fails on an unasked-for 100 Continue and
        // keeps the blanks around a Location.
        {"continue_first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
         CHttpClient::kOk, "ok", ""},
        {"location_trimmed", "HTTP/1.1 307 X\r\nLocation: \t http://127.0.0.2:1/y \t\r\nContent-Length: 0\r\n\r\n", false,
         -307, "", "http://127.0.0.2:1/y"},
        {"chunked_cut_short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
         CHttpClient::kErrTransport, "", ""},
#endif
        {"until_close", "HTTP/1.0 200 OK\r\n\r\nto the end", true, CHttpClient::kOk, "to the end", ""},
        {"no_content_kept_open", "HTTP/1.1 204 No Content\r\n\r\n", false, CHttpClient::kOk, "", ""},
        {"error_with_body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", false, -500, "oops", ""},
        {"redirect_elsewhere_handed_back",
         "HTTP/1.1 307 X\r\nlocation: http://127.0.0.2:1/x\r\nLocation: /second\r\nContent-Length: 5\r\n\r\nmoved",
         false, -307, "moved", "http://127.0.0.2:1/x"},
        {"stalls_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, CHttpClient::kErrTimeout, "",
         ""},
        {"status_out_of_range", "HTTP/1.1 700 X\r\nContent-Length: 2\r\n\r\nno", true, CHttpClient::kErrTransport, "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&c](Server::Conn& conn, const Request&) {
            if (conn.Send(c.raw) && !c.close) conn.Sleep(5000);
        });
        LogCapture log;
        CHttpClient client;
        client.SetTimeouts(1000, 1500);
        std::string answer;
        EXPECT_EQ(client.Post(server.Url("/login"), "a=b", answer), c.expected);
        EXPECT_TRUE(answer == c.answer) << answer.size() << " bytes: " << answer.substr(0, 40);
        EXPECT_EQ(server.Requests().size(), 1u);
        if (!c.location.empty()) {
            EXPECT_TRUE(log.Has("Location = " + c.location + ", 未跟随")) << log.Dump();
        }
    }
}

#ifndef _WIN32
// Plain HTTP never loads OpenSSL: a client that only speaks http keeps libssl and libcrypto
// out of its memory. Checked in a fresh process of its own, where no https test ran before.
TEST(HttpPost, PlainHttpLeavesOpenSslUnloaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int rc;
            {
                Server server(Answer(Server::Response(200, "ok")));
                CHttpClient client;
                client.SetTimeouts(2000, 3000);
                std::string answer;
                rc = client.Post(server.Url(), "a=b", answer);
            }
            std::ifstream maps("/proc/self/maps");
            const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
            const bool mapped = all.find("libssl") != std::string::npos || all.find("libcrypto") != std::string::npos;
            std::exit(rc == CHttpClient::kOk && !mapped && !DuRezoviz::OpenSslLoaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

#ifndef _WIN32
namespace {

// Sets the proxy variables of the environment for one case and puts them back after.
class ProxyEnvironment {
public:
    ProxyEnvironment(std::vector<std::pair<std::string, std::string>> values) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::string(old) : std::string("\x01"));
            unsetenv(name);
        }
        for (const auto& v : values) setenv(v.first.c_str(), v.second.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& s : m_saved) {
            if (s.second == "\x01") {
                unsetenv(s.first.c_str());
            } else {
                setenv(s.first.c_str(), s.second.c_str(), 1);
            }
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> m_saved;
};

}  // namespace

// A proxy from the environment, as the Linux client has always taken it: the whole URL to
// an HTTP proxy for http, a CONNECT tunnel for https, Basic credentials from the proxy's
// URL; never for this machine's loopback addresses. The hosts of the URLs are never looked
// up (the proxy would do that), so nothing leaves the loopback interface.
TEST(HttpPost, ProxyFromTheEnvironment) {
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;  // "{proxy}": the proxy's address
        std::string url;                                       // "{proxy}" too
        int expected;
        std::string line;  // the request line the proxy saw ("" when it saw none)
        std::vector<std::string> headers;
    } const cases[] = {
        {"http",
         {{"http_proxy", "http://agent%401:pa:ss@{proxy}"}},
         "http://Login.Test:8080/a/../b?c=1#part",
         CHttpClient::kOk,
         "POST http://Login.Test:8080/b?c=1 HTTP/1.1",
         {"Host: Login.Test:8080", "Proxy-Authorization: Basic YWdlbnRAMTpwYTpzcw==", "Accept: */*",
          "Proxy-Connection: Keep-Alive", "Content-Type: application/x-www-form-urlencoded"}},
        {"all_proxy_without_scheme", {{"ALL_PROXY", "{proxy}"}}, "http://login.test/a", CHttpClient::kOk,
         "POST http://login.test/a HTTP/1.1", {"Host: login.test"}},
        {"no_proxy_elsewhere",
         {{"http_proxy", "http://{proxy}"}, {"no_proxy", "ogin.test, .example,test.other,10.0.0.0/8"}},
         "http://login.test/a", CHttpClient::kOk, "POST http://login.test/a HTTP/1.1", {}},
        {"https_tunnel_refused",
         {{"https_proxy", "{proxy}"}, {"http_proxy", "127.0.0.1:1"}},
         "https://login.test/a",
         CHttpClient::kErrTransport,
         "CONNECT login.test:443 HTTP/1.1",
         {"Host: login.test:443", "Proxy-Connection: Keep-Alive"}},
        {"loopback_direct", {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", "login.test"}}, "http://127.0.0.1:{proxy_port}/a",
         CHttpClient::kOk, "POST /a HTTP/1.1", {"Host: 127.0.0.1:{proxy_port}"}},
        {"localhost_direct", {{"all_proxy", "http://127.0.0.1:1"}}, "http://localhost:{proxy_port}/a", CHttpClient::kOk,
         "POST /a HTTP/1.1", {"Host: localhost:{proxy_port}"}},
        {"socks_not_spoken", {{"http_proxy", "socks5://{proxy}"}}, "http://login.test/a", CHttpClient::kErrConnect, "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([](Server::Conn& conn, const Request& r) {
            conn.Send(r.Line().compare(0, 8, "CONNECT ") == 0 ? Server::Response(407, "")
                                                              : Server::Response(200, "via"));
        });
        auto fill = [&server](std::string text) {
            for (const auto& key : {std::string("{proxy_port}"), std::string("{proxy}")}) {
                const std::string value = key == "{proxy}" ? "127.0.0.1:" + std::to_string(server.Port())
                                                           : std::to_string(server.Port());
                for (std::string::size_type at; (at = text.find(key)) != std::string::npos;)
                    text.replace(at, key.size(), value);
            }
            return text;
        };
        std::vector<std::pair<std::string, std::string>> env;
        for (const auto& e : c.env) env.emplace_back(e.first, fill(e.second));
        ProxyEnvironment scoped(env);
        CHttpClient client;
        client.SetTimeouts(2000, 3000);
        std::string answer;
        EXPECT_EQ(client.Post(fill(c.url), "a=b", answer), c.expected);
        EXPECT_EQ(answer, c.expected == CHttpClient::kOk ? "via" : "");
        const auto requests = server.Requests();
        if (c.line.empty()) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Line(), c.line);
        for (const auto& h : c.headers) EXPECT_TRUE(requests[0].HasHeader(fill(h))) << h << "\n" << requests[0].head;
        EXPECT_EQ(requests[0].head.find("Proxy-") != std::string::npos, c.line.find("POST /") != 0) << requests[0].head;
    }
}
#endif
