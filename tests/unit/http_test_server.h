#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the HTTP client tests: serves one connection at a
// time on its own thread, records every request, and answers through a handler the test
// gives, which can write raw bytes, stall or drip. Everything it does is bounded in time.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace httptest {

#ifdef _WIN32
const int kSendFlags = 0;
using Sock = SOCKET;
const Sock kNoSock = INVALID_SOCKET;
inline void CloseSock(Sock s) { closesocket(s); }
#else
const int kSendFlags = MSG_NOSIGNAL;  // a client that hung up must not kill the test by SIGPIPE
using Sock = int;
const Sock kNoSock = -1;
inline void CloseSock(Sock s) { close(s); }
#endif

struct Request {
    std::string head;  // request line and headers
    std::string body;
    std::string Line() const { return head.substr(0, head.find("\r\n")); }
    bool HasHeader(const std::string& line) const {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// Waits until s is readable or ms pass.
inline bool WaitReadable(Sock s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

class Server {
public:
    // Called once per request on the server thread; conn can Send and Sleep.
    class Conn;
    using Handler = std::function<void(Conn&, const Request&)>;

    class Conn {
    public:
        Conn(Sock s, const std::atomic<bool>& stop) : m_sock(s), m_stop(stop) {}
        bool Send(const std::string& bytes) {
            size_t off = 0;
            while (off < bytes.size()) {
                int n = send(m_sock, bytes.data() + off, static_cast<int>(bytes.size() - off), kSendFlags);
                if (n <= 0) return false;
                off += static_cast<size_t>(n);
            }
            return true;
        }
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
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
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
        m_thread.join();
        CloseSock(m_listen);
#ifdef _WIN32
        WSACleanup();
#endif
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
            if (!WaitReadable(m_listen, 50)) continue;
            Sock c = accept(m_listen, nullptr, nullptr);
            if (c == kNoSock) continue;
            Serve(c);
            CloseSock(c);
        }
    }

    void Serve(Sock c) {
        Request req;
        std::string data;
        char buf[4096];
        size_t headEnd = std::string::npos;
        // Headers: at most 64 KiB, 5 s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (headEnd == std::string::npos && data.size() < 65536 &&
               std::chrono::steady_clock::now() < end && !m_stop) {
            if (!WaitReadable(c, 50)) continue;
            int n = recv(c, buf, sizeof(buf), 0);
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
        while (req.body.size() < want && std::chrono::steady_clock::now() < end && !m_stop) {
            if (!WaitReadable(c, 50)) continue;
            int n = recv(c, buf, sizeof(buf), 0);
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

    Handler m_handler;
    Sock m_listen = kNoSock;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    CloseSock(s);
#ifdef _WIN32
    WSACleanup();
#endif
    return ntohs(addr.sin_port);
}

// One line to a simulator's control port and its one-line reply ("" on any failure).
// Bounded: 10 s for the whole exchange.
inline std::string ControlLine(int port, const std::string& line) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    std::string reply;
    Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (s != kNoSock && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string out = line + "\n";
        if (send(s, out.data(), static_cast<int>(out.size()), kSendFlags) ==
            static_cast<int>(out.size())) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            char buf[4096];
            while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
                if (!WaitReadable(s, 100)) continue;
                int n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (s != kNoSock) CloseSock(s);
#ifdef _WIN32
    WSACleanup();
#endif
    return reply.substr(0, reply.find('\n'));
}

}  // namespace httptest
