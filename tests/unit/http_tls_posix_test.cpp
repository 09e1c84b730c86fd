// CHttpClient::Post over https against a loopback TLS server of the test's own, whose
// certificate (for 127.0.0.1 and login.test) is made when the test starts. The client
// trusts it only where the test says so (SetTrustedCertificatesForTests); otherwise it
// checks against the system's store, which does not know it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "durezoviz/HttpClient.h"
#include "durezoviz/OpenSsl_posix.h"
#include "support/Net.h"
#include "support/TempDir.h"

using DuRezoviz::CHttpClient;

namespace {

// A self-signed certificate and its key, the certificate also as a PEM file.
class Identity {
public:
    explicit Identity(const std::string& pemPath) : m_path(pemPath) {
        m_key = EVP_EC_gen("P-256");
        m_cert = X509_new();
        X509_set_version(m_cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(m_cert), 3600);
        X509_set_pubkey(m_cert, m_key);
        X509_NAME* name = X509_get_subject_name(m_cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("dial client test"), -1, -1, 0);
        X509_set_issuer_name(m_cert, name);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1,DNS:login.test");
        X509_add_ext(m_cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(m_cert, m_key, EVP_sha256());
        FILE* f = fopen(m_path.c_str(), "w");
        if (f) {
            PEM_write_X509(f, m_cert);
            fclose(f);
        }
    }
    ~Identity() {
        X509_free(m_cert);
        EVP_PKEY_free(m_key);
    }
    X509* cert() const { return m_cert; }
    EVP_PKEY* key() const { return m_key; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
};

// How a TlsServer behaves.
struct TlsOptions {
    bool silent = false;      // takes the connection and never starts the handshake
    bool closeNotify = true;  // ends TLS cleanly after its answer; false: the socket just closes
    int onlyVersion = 0;      // speaks this protocol version only (at security level 0)
};

// A TLS server on 127.0.0.1, one connection at a time: it completes the handshake (unless
// told to stay silent), reads one request and answers with raw bytes, then closes.
// Everything it does is bounded in time: the connection is non-blocking and every TLS step
// waits under the connection's deadline and the stop flag; stopping cuts the connection
// before the thread is joined; it stops by itself after a minute.
class TlsServer {
public:
    TlsServer(const Identity& id, std::string raw, TlsOptions options = TlsOptions())
        : m_raw(std::move(raw)), m_silent(options.silent), m_closeNotify(options.closeNotify) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, id.cert());
        SSL_CTX_use_PrivateKey(m_ctx, id.key());
        if (options.onlyVersion != 0) {
            SSL_CTX_set_security_level(m_ctx, 0);
            SSL_CTX_set_min_proto_version(m_ctx, options.onlyVersion);
            SSL_CTX_set_max_proto_version(m_ctx, options.onlyVersion);
        }
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 8);
        socklen_t len = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TlsServer() {
        m_stop = true;
        m_conn.Cut();
        m_thread.join();
        close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    int Port() const { return m_port; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void Run() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            const int c = dctest::AcceptWithin(m_listen, 50, &m_stop);
            if (c < 0) continue;
            m_conn.Set(c);
            if (m_silent) {
                for (int i = 0; i < 100 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            } else {
                Serve(c);
            }
            m_conn.Clear();
            close(c);
        }
    }

    // Runs one TLS step on the non-blocking connection c until it completes, waiting for
    // the socket as OpenSSL asks; the step's result, or -1 at the deadline or on stop.
    template <class Step>
    int Bounded(SSL* ssl, int c, dctest::Deadline deadline, Step step) {
        for (;;) {
            const int r = step();
            if (r > 0) return r;
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
            for (;;) {
                if (m_stop || std::chrono::steady_clock::now() >= deadline) return -1;
                if (dctest::WaitReady(c, 20, e == SSL_ERROR_WANT_WRITE)) break;
            }
        }
    }

    void Serve(int c) {
        const dctest::Deadline deadline = dctest::DeadlineIn(3000);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, c);
        if (Bounded(ssl, c, deadline, [&] { return SSL_accept(ssl); }) == 1) {
            std::string data;
            char buf[4096];
            std::string::size_type headEnd = std::string::npos;
            size_t want = 0;
            while (data.size() < 65536) {
                if (headEnd == std::string::npos) {
                    headEnd = data.find("\r\n\r\n");
                    if (headEnd != std::string::npos) {
                        const auto cl = data.find("Content-Length: ");
                        if (cl != std::string::npos && cl < headEnd) want = std::stoul(data.substr(cl + 16));
                    }
                }
                if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
                const int n = Bounded(ssl, c, deadline, [&] { return SSL_read(ssl, buf, sizeof(buf)); });
                if (n <= 0) break;
                data.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(data);
            }
            if (!m_raw.empty())
                Bounded(ssl, c, deadline, [&] { return SSL_write(ssl, m_raw.data(), static_cast<int>(m_raw.size())); });
            if (m_closeNotify) SSL_shutdown(ssl);  // one try: the close_notify goes out or it does not
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    const std::string m_raw;
    const bool m_silent;
    const bool m_closeNotify;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    dctest::ConnSlot m_conn;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// OpenSSL reads its configuration once, at its first use in the process. Before that, this
// points it at one as permissive as a system's can be (every protocol version, security
// level 0), so what the tests see of versions is the client's own floor, not the system's.
class PermissiveOpenSslConfig : public ::testing::Environment {
public:
    void SetUp() override {
        m_path = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                 "/dc_http_tls_" + std::to_string(getpid()) + ".cnf";
        FILE* f = fopen(m_path.c_str(), "w");
        ASSERT_TRUE(f);
        fputs("openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
              "[sys]\nMinProtocol = None\nCipherString = DEFAULT@SECLEVEL=0\n",
              f);
        fclose(f);
        setenv("OPENSSL_CONF", m_path.c_str(), 1);
    }
    void TearDown() override { std::remove(m_path.c_str()); }

private:
    std::string m_path;
};
const auto* const kConfig = ::testing::AddGlobalTestEnvironment(new PermissiveOpenSslConfig);

class HttpsPost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(DuRezoviz::LoadOpenSsl()); }
    void TearDown() override { DuRezoviz::SetTrustedCertificatesForTests(""); }

    dctest::TempDir m_dir{"http_tls"};
    Identity m_id{m_dir.PathOf("server.pem")};
};

}  // namespace

// What the certificate check lets through: only a certificate the client trusts, for the
// host name or address of the URL; and a request through it goes out and comes back
// whole, whatever the framing of the answer.
TEST_F(HttpsPost, CertificateCheckAndExchange) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n";
    const std::string untilClose = "HTTP/1.0 200 OK\r\n\r\nhello";
    const std::string redirect = "HTTP/1.1 307 X\r\nLocation: http://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n";
    struct {
        const char* name;
        const char* host;  // of the URL
        bool trusted;
        std::string raw;
        int expected;
        const char* answer;
        const char* why = "";  // in LastErrorText: the certificate check's reason
    } const cases[] = {
        {"trusted_by_address", "127.0.0.1", true, ok, CHttpClient::kOk, "hello"},
        {"chunked", "127.0.0.1", true, chunked, CHttpClient::kOk, "hello"},
        {"until_close", "127.0.0.1", true, untilClose, CHttpClient::kOk, "hello"},
        // https -> http is never followed: the redirect is the answer.
        {"redirect_down_to_http", "127.0.0.1", true, redirect, -307, "", "HTTP status 307"},
        {"not_trusted", "127.0.0.1", false, ok, CHttpClient::kErrTls, "",
         "TLS handshake or certificate check failed: certificate: self-signed certificate (X509 error 18)"},
        {"name_not_in_certificate", "localhost", true, ok, CHttpClient::kErrTls, "",
         "TLS handshake or certificate check failed: certificate: hostname mismatch (X509 error 62)"},
    };
    const std::string body = "callid=agent1&callsecret=s3cr3t";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuRezoviz::SetTrustedCertificatesForTests(c.trusted ? m_id.path() : "");
        TlsServer server(m_id, c.raw);
        CHttpClient client;
        client.SetTimeouts(2000, 4000);
        std::string answer = "stale";
        const std::string url = std::string("https://") + c.host + ":" + std::to_string(server.Port()) + "/login";
        EXPECT_EQ(client.Post(url, body, answer), c.expected);
        EXPECT_EQ(answer, c.answer);
        const auto requests = server.Requests();
        EXPECT_EQ(client.LastErrorText(), c.why);
        if (c.expected == CHttpClient::kErrTls) {
            EXPECT_NE(client.LastPlatformError(), 0);
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                   "\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

// A server that takes the connection and never starts the handshake: the connect time-out
// (which covers the handshake) ends the attempt, well before the total one.
TEST_F(HttpsPost, SilentHandshakeTimesOut) {
    TlsOptions silent;
    silent.silent = true;
    TlsServer server(m_id, "", silent);
    CHttpClient client;
    client.SetTimeouts(500, 20000);
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/", "a=b", answer),
              CHttpClient::kErrTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(answer.empty());
}

// A body that runs until the connection closes is whole only when TLS ends cleanly: a
// close without close_notify may be an attacker cutting it (`{"status":"succ`), so it is a
// failure, never a short answer. A body framed by its length or by chunks is whole by its
// framing, close_notify or not.
TEST_F(HttpsPost, CutWithoutCloseNotify) {
    DuRezoviz::SetTrustedCertificatesForTests(m_id.path());
    const std::string json = "{\"status\":\"succ";
    struct {
        const char* name;
        std::string raw;
        bool closeNotify;
        int expected;
    } const cases[] = {
        {"until_close_cut", "HTTP/1.0 200 OK\r\n\r\n" + json, false, CHttpClient::kErrTransport},
        {"until_close_clean", "HTTP/1.0 200 OK\r\n\r\n" + json, true, CHttpClient::kOk},
        {"length_framed_cut", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json, false, CHttpClient::kOk},
        {"length_short_cut", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + json, false,
         CHttpClient::kErrTransport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsOptions options;
        options.closeNotify = c.closeNotify;
        TlsServer server(m_id, c.raw, options);
        CHttpClient client;
        client.SetTimeouts(2000, 4000);
        std::string answer;
        EXPECT_EQ(client.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/", "a=b", answer),
                  c.expected);
        EXPECT_EQ(answer, c.expected == CHttpClient::kOk ? json : "");
        if (std::string(c.name) == "until_close_cut") {
            EXPECT_NE(client.LastErrorText().find("close_notify"), std::string::npos) << client.LastErrorText();
        }
    }
}

// A server that speaks TLS 1.1 at most is refused: the client asks for 1.2 at least,
// whatever OpenSSL's configuration would allow (here: everything, PermissiveOpenSslConfig).
TEST_F(HttpsPost, OldProtocolVersionsAreRefused) {
    DuRezoviz::SetTrustedCertificatesForTests(m_id.path());
    TlsOptions tls11;
    tls11.onlyVersion = TLS1_1_VERSION;
    TlsServer server(m_id, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", tls11);
    // The server must really speak TLS 1.1: a client of the test's own that allows it
    // completes the handshake, or this system's OpenSSL cannot make such a server at all.
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
        const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        bool spoke = false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            spoke = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
            if (spoke) {
                const std::string request = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
                SSL_write(ssl, request.data(), static_cast<int>(request.size()));
                char buf[256];
                SSL_read(ssl, buf, sizeof(buf));
            }
            SSL_free(ssl);
        }
        close(fd);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        if (!spoke) GTEST_SKIP() << "this system's OpenSSL cannot make a TLS 1.1 server, even at security level 0";
    }
    CHttpClient client;
    client.SetTimeouts(2000, 4000);
    std::string answer;
    EXPECT_EQ(client.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/", "a=b", answer),
              CHttpClient::kErrTls);
    EXPECT_TRUE(answer.empty());
    // OpenSSL's reason after the number's words, e.g. "unsupported protocol".
    EXPECT_EQ(client.LastErrorText().rfind("TLS handshake or certificate check failed: ", 0), 0u);
    EXPECT_GT(client.LastErrorText().size(), std::string("TLS handshake or certificate check failed: ").size());
    std::cout << "TLS 1.1 server refused: " << client.LastErrorText() << "\n";
}
