#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the HTTP client tests: serves one connection at a
// time on its own thread, records every request, and answers through a handler the test
// gives, which can write raw bytes, stall or drip. Everything it does is bounded in time:
// its sends and reads wait under a deadline on a non-blocking socket, and stopping it cuts
// the connection before the thread is joined.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Net.h"

namespace httptest {

using dctest::CloseSock;
using dctest::kNoSock;
using dctest::Sock;

struct Request {
    std::string head;  // request line and headers
    std::string body;
    std::string Line() const { return head.substr(0, head.find("\r\n")); }
    bool HasHeader(const std::string& line) const {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

class Server {
public:
    // The longest one Send may wait for the client to take bytes.
    static const int kSendMs = 10000;

    // Called once per request on the server thread; conn can Send and Sleep.
    class Conn;
    using Handler = std::function<void(Conn&, const Request&)>;

    class Conn {
    public:
        Conn(Sock s, const std::atomic<bool>& stop) : m_sock(s), m_stop(stop) {}
        // False when the client is gone, stops reading for kSendMs, or the server stops.
        bool Send(const std::string& bytes) { return dctest::SendAll(m_sock, bytes, kSendMs, &m_stop); }
        // Sleeps up to ms; false as soon as the server is stopping.
        bool Sleep(int ms) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) {
                if (m_stop) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return !m_stop;
        }

    private:
        Sock m_sock;
        const std::atomic<bool>& m_stop;
    };

    explicit Server(Handler handler) : m_handler(std::move(handler)) {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 8);
        socklen_t len = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }

    ~Server() {
        m_stop = true;
        m_conn.Cut();  // whatever the thread waits for on the connection ends now
        m_thread.join();
        CloseSock(m_listen);
    }

    int Port() const { return m_port; }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // Common answers.
    static std::string Response(int status, const std::string& body,
                                const std::string& extraHeaders = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }

private:
    void Run() {
        // Stops by itself after a minute even if a test forgets it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            Sock c = dctest::AcceptWithin(m_listen, 50, &m_stop);
            if (c == kNoSock) continue;
            m_conn.Set(c);
            Serve(c);
            m_conn.Clear();
            CloseSock(c);
        }
    }

    void Serve(Sock c) {
        Request req;
        std::string data;
        char buf[4096];
        size_t headEnd = std::string::npos;
        // Headers: at most 64 KiB, 5 s.
        const dctest::Deadline end = dctest::DeadlineIn(5000);
        while (headEnd == std::string::npos && data.size() < 65536) {
            const int n = dctest::RecvSome(c, buf, sizeof(buf), end, &m_stop);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
            // Not an HTTP request (a TLS hello, say): answer like a plain server does.
            if (!(data[0] >= 'A' && data[0] <= 'Z')) {
                Conn conn(c, m_stop);
                conn.Send(Response(400, "bad request"));
                return;
            }
            headEnd = data.find("\r\n\r\n");
        }
        if (headEnd == std::string::npos) return;
        req.head = data.substr(0, headEnd + 2);
        req.body = data.substr(headEnd + 4);
        size_t want = 0;
        std::string lower = req.head;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 17));
        while (req.body.size() < want) {
            const int n = dctest::RecvSome(c, buf, sizeof(buf), end, &m_stop);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(req);
        }
        Conn conn(c, m_stop);
        m_handler(conn, req);
    }

    dctest::SocketInit m_net;
    Handler m_handler;
    Sock m_listen = kNoSock;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    dctest::ConnSlot m_conn;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

}  // namespace httptest
