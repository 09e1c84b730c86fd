// CHttpClient::Post against a loopback server of the test's own (http_test_server.h), so
// every answer, stall and abuse can be staged exactly. Short time-outs keep it quick.
#include <gtest/gtest.h>

#include <string>

#include "durezoviz/HttpClient.h"
#include "http_test_server.h"

using DuRezoviz::CHttpClient;
using DuRezoviz::CURLClient;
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

// A non-2xx status is a failed attempt, reported as -status; redirects are not followed.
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
TEST(HttpPost, HttpsToPlainHttpPortFails) {
    Server server(Answer(Server::Response(200, "plain")));
    CHttpClient client;
    client.SetTimeouts(2000, 3000);
    std::string answer;
    const int rc =
        client.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/", "a=b", answer);
    EXPECT_TRUE(rc == CHttpClient::kErrTls || rc == CHttpClient::kErrTransport) << rc;
    EXPECT_TRUE(answer.empty());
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
