#pragma once
// Test helpers for the voice SDK layer: a recorder of the six notifications, a client for
// the voice switch simulator's control port, and a fixture that points the SDK at the
// simulator through a hwconfig folder of its own.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "caas/caas.h"

namespace caastest {

// One notification as the handlers saw it.
struct Nty {
    std::string name;
    uint32_t id = 0;
    int oldStatus = -100, newStatus = -100, reason = -100, extra = -100;
    int state = -100, cause = -100;
    std::string service;
    bool farKnown = false;  // invitation: CAAS_CallGetInfoStr gave a text
    std::string farNum;
};

inline std::string Describe(const Nty& n) {
    std::ostringstream s;
    s << n.name << " id=" << n.id;
    if (n.name == CAAS_NTY_USER_STATUS_CHANGED)
        s << " " << n.oldStatus << "->" << n.newStatus << " reason=" << n.reason;
    if (n.name == CAAS_NTY_CALL_STATUS_CHANGED) s << " state=" << n.state << " cause=" << n.cause;
    if (n.name == CAAS_NTY_CALL_INVITATION) s << " farNum=" << n.farNum;
    return s.str();
}

// Everything the handlers delivered, in order. Safe from any thread.
class Recorder {
public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    void Push(Nty n) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_all.push_back(std::move(n));
        }
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_all.clear();
        m_cursor = 0;
    }
    // The next notification after the cursor that matches; the cursor moves past it.
    // Nothing after ms milliseconds: empty.
    std::optional<Nty> Await(const std::function<bool(const Nty&)>& match, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = m_cursor; i < m_all.size(); ++i) {
                if (match(m_all[i])) {
                    m_cursor = i + 1;
                    return m_all[i];
                }
            }
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (size_t i = m_cursor; i < m_all.size(); ++i)
                    if (match(m_all[i])) {
                        m_cursor = i + 1;
                        return m_all[i];
                    }
                return std::nullopt;
            }
        }
    }
    std::vector<Nty> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_all;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_all.size();
    }
    std::string Dump() {
        std::string out;
        for (const Nty& n : All()) out += "  " + Describe(n) + "\n";
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Nty> m_all;
    size_t m_cursor = 0;
};

inline void OnUserStatus(CAAS_XBUF b) {
    Nty n;
    n.name = CAAS_NTY_USER_STATUS_CHANGED;
    n.oldStatus = CAAS_XBufGetFieldInt(b, 101, 0);
    n.newStatus = CAAS_XBufGetFieldInt(b, 102, 0);
    n.reason = CAAS_XBufGetFieldInt(b, 103, 0);
    n.extra = CAAS_XBufGetFieldInt(b, 2, 0);
    n.service = CAAS_XBufGetFieldStr(b, 1, "");
    Recorder::Get().Push(n);
}
inline void OnInvitation(CAAS_XBUF b) {
    Nty n;
    n.name = CAAS_NTY_CALL_INVITATION;
    n.id = CAAS_XBufGetFieldUlong(b, 101, 0);
    const char* farNum = CAAS_CallGetInfoStr(n.id, 6);  // as the voice module does, at once
    n.farKnown = farNum != nullptr;
    n.farNum = farNum ? farNum : "";
    Recorder::Get().Push(n);
}
inline void OnCallStatus(CAAS_XBUF b) {
    Nty n;
    n.name = CAAS_NTY_CALL_STATUS_CHANGED;
    n.id = CAAS_XBufGetFieldUlong(b, 101, static_cast<unsigned>(-1));
    n.state = CAAS_XBufGetFieldInt(b, 103, 0);
    n.cause = CAAS_XBufGetFieldInt(b, 104, 0);
    Recorder::Get().Push(n);
}
inline void PushCall(const char* name, CAAS_XBUF b) {
    Nty n;
    n.name = name;
    n.id = CAAS_XBufGetFieldUlong(b, 101, static_cast<unsigned>(-1));
    Recorder::Get().Push(n);
}
inline void OnAlerting(CAAS_XBUF b) { PushCall(CAAS_NTY_CALL_ALERTING, b); }
inline void OnConnected(CAAS_XBUF b) { PushCall(CAAS_NTY_CALL_CONNECTED, b); }
inline void OnTermed(CAAS_XBUF b) { PushCall(CAAS_NTY_CALL_TERMED, b); }

inline void RegisterAll() {
    ASSERT_EQ(CAAS_NtyRecvReg(OnUserStatus, CAAS_NTY_USER_STATUS_CHANGED), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnInvitation, CAAS_NTY_CALL_INVITATION), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnCallStatus, CAAS_NTY_CALL_STATUS_CHANGED), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnAlerting, CAAS_NTY_CALL_ALERTING), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnConnected, CAAS_NTY_CALL_CONNECTED), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnTermed, CAAS_NTY_CALL_TERMED), CAAS_OK);
}

// Matchers.
inline std::function<bool(const Nty&)> Status(int newStatus) {
    return [=](const Nty& n) { return n.name == CAAS_NTY_USER_STATUS_CHANGED && n.newStatus == newStatus; };
}
inline std::function<bool(const Nty&)> CallNty(const char* name, uint32_t id) {
    return [=](const Nty& n) { return n.name == name && n.id == id; };
}
inline std::function<bool(const Nty&)> Named(const char* name) {
    return [=](const Nty& n) { return n.name == name; };
}

// ---- sockets for the control client ---------------------------------------------------

#ifdef _WIN32
using Sock = SOCKET;
const Sock kNoSock = INVALID_SOCKET;
inline void CloseSock(Sock s) { closesocket(s); }
struct NetInit {
    NetInit() {
        WSADATA w;
        WSAStartup(MAKEWORD(2, 2), &w);
    }
    ~NetInit() { WSACleanup(); }
};
#else
using Sock = int;
const Sock kNoSock = -1;
inline void CloseSock(Sock s) { close(s); }
struct NetInit {};
#endif

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline int ClosedPort() {
    NetInit net;
    (void)net;
    Sock s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    CloseSock(s);
    return ntohs(a.sin_port);
}

// The simulator's control port: one command line out, one JSON line back.
class SimControl {
public:
    explicit SimControl(int port) {
        m_sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            CloseSock(m_sock);
            m_sock = kNoSock;
            return;
        }
        // Every reply comes within the simulator's own 30 s wait limit.
#ifdef _WIN32
        DWORD tv = 40000;
#else
        timeval tv{40, 0};
#endif
        setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    }
    ~SimControl() {
        if (m_sock != kNoSock) CloseSock(m_sock);
    }
    bool ok() const { return m_sock != kNoSock; }

    // The reply line, or "" when the simulator did not answer.
    std::string Cmd(const std::string& line) {
        if (m_sock == kNoSock) return "";
        std::string out = line + "\n";
        if (send(m_sock, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size())) return "";
        std::string reply;
        char c;
        while (reply.size() < (1u << 20)) {
            int n = recv(m_sock, &c, 1, 0);
            if (n <= 0) return "";
            if (c == '\n') break;
            reply += c;
        }
        return reply;
    }
    static bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }
    // A string member of a flat JSON reply ("" when absent).
    static std::string Str(const std::string& reply, const std::string& key) {
        std::string k = "\"" + key + "\": \"";
        size_t p = reply.find(k);
        if (p == std::string::npos) return "";
        p += k.size();
        std::string v;
        while (p < reply.size() && reply[p] != '"') {
            if (reply[p] == '\\' && p + 1 < reply.size()) ++p;
            v += reply[p++];
        }
        return v;
    }

private:
    NetInit m_net;
    Sock m_sock = kNoSock;
};

inline int EnvPort(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// A private folder with "hwconfig/voice.conf"; the SDK log lands beside hwconfig.
class TempTree {
public:
    TempTree() {
        static std::atomic<int> counter{0};
        std::ostringstream name;
        name << "caas_test_" << std::chrono::steady_clock::now().time_since_epoch().count() << "_" << counter++;
        m_root = std::filesystem::temp_directory_path() / name.str();
        std::filesystem::create_directories(m_root / "hwconfig");
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    std::string HwConfigDir() const { return (m_root / "hwconfig").string(); }
    std::string LogPath() const { return (m_root / "log.txt").string(); }
    void WriteConfig(const std::string& text) const {
        std::ofstream f(m_root / "hwconfig" / "voice.conf", std::ios::binary | std::ios::trunc);
        f << text;
    }
    void RemoveConfig() const {
        std::error_code ec;
        std::filesystem::remove(m_root / "hwconfig" / "voice.conf", ec);
    }
    std::string ReadLog() const {
        std::ifstream f(m_root / "log.txt", std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path m_root;
};

inline std::string SwitchConfig(int port) {
    return "# test switch\n"
           "engine = switch\n"
           "switch_host = 127.0.0.1\n"
           "switch_port = " +
           std::to_string(port) +
           "\n"
           "reconnect_interval = 0.3\n"
           "register_timeout = 1.5\n"
           "unregister_timeout = 1\n";
}

}  // namespace caastest
