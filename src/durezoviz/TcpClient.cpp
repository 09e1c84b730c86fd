// The portable part of TPTCPClient: queue, poll and callback rules. The socket calls of
// each platform are in TcpClient_posix.cpp / TcpClient_win.cpp.
#include "durezoviz/TcpClient.h"

#include <vector>

#include "durezoviz/Logger.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/ThreadCheck.h"

namespace DuRezoviz {

namespace {
constexpr uint32_t kRecvChunk = 64 * 1024;
// A poll hands over at most this much, so one busy peer cannot hold the thread; what is
// left keeps the socket readable and the next pass of the loop continues.
constexpr uint32_t kRecvPerPoll = 4 * 1024 * 1024;

std::vector<uint8_t>& RecvBuffer() {
    // One buffer per thread: clients are polled on their owner's thread only.
    thread_local std::vector<uint8_t> buffer(kRecvChunk);
    return buffer;
}
}  // namespace

ITPListener::~ITPListener() {}
ITPObject::~ITPObject() {}

int ITPObject::Startup() { return tcp_platform::Startup(); }
void ITPObject::Cleanup() { tcp_platform::Cleanup(); }

TPTCPClient::TPTCPClient(ITPListener* listener, int param)
    : m_listener(listener), m_param(param), m_socket(kInvalidSocket), m_watcher(nullptr),
      m_queuedBytes(0), m_closeDue(false), m_generation(0), m_watchWritable(false),
      m_connecting(false) {}

TPTCPClient::~TPTCPClient() { Close(); }

void TPTCPClient::SetWatcher(CQvTaskTimerThread* thread) {
    if (m_watcher && m_socket != kInvalidSocket) m_watcher->watch_socket(kInvalidSocket, false, false);
    m_watcher = thread;
    UpdateWatch();
}

void TPTCPClient::UpdateWatch() {
    if (!m_watcher || m_socket == kInvalidSocket) return;
    if (m_connecting) {
        // Completion shows as writable, failure as an error (POSIX) or in the except set
        // (Winsock select, which the poller always asks for). Not readable: nothing can
        // be read before the connection stands.
        m_watchWritable = true;
        m_watcher->watch_socket(m_socket, false, true);
        return;
    }
    m_watchWritable = !m_queue.empty();
    m_watcher->watch_socket(m_socket, true, m_watchWritable);
}

int TPTCPClient::StartConnect(const char* ip, int port) {
    // The watching loop's thread only, once that loop runs.
    DC_ASSERT_ON_THREAD(!m_watcher || m_watcher->IsOnThreadOrNotRunning());
    Close();
    if (ip == nullptr || port < 1 || port > 65535) return TP_ERR_ARG;
    uint32_t addr = 0;
    if (!tcp_platform::ParseIpv4(ip, addr)) return TP_ERR_ARG;
    SocketHandle s = tcp_platform::OpenStream();
    if (s == kInvalidSocket) return TP_ERR_SOCKET;
    const int r = tcp_platform::StartConnect(s, addr, static_cast<uint16_t>(port));
    if (r != TP_OK && r != tcp_platform::kConnectPending) {
        tcp_platform::CloseSocket(s);
        return r;
    }
    // Also a connect that ended at once is reported by the next Heartbeat: the owner
    // hears of every outcome the same way, never from inside this call.
    m_socket = s;
    m_connecting = true;
    UpdateWatch();
    return TP_OK;
}

void TPTCPClient::Close() {
    DC_ASSERT_ON_THREAD(!m_watcher || m_watcher->IsOnThreadOrNotRunning());
    if (m_socket != kInvalidSocket) {
        if (m_watcher) m_watcher->watch_socket(kInvalidSocket, false, false);
        tcp_platform::CloseSocket(m_socket);
        m_socket = kInvalidSocket;
    }
    m_queue.clear();
    m_completed.clear();
    m_queuedBytes = 0;
    m_closeDue = false;
    m_connecting = false;
    ++m_generation;
}

int TPTCPClient::Send(uint32_t sendId, const uint8_t* data, uint32_t len) {
    DC_ASSERT_ON_THREAD(!m_watcher || m_watcher->IsOnThreadOrNotRunning());
    if (!IsOpen() || m_closeDue) return TP_ERR_NOT_OPEN;
    if (data == nullptr || len == 0) return TP_ERR_ARG;
    if (len > kMaxSendQueueBytes - m_queuedBytes) {
        CQvLogger::Error("[TPTCPClient] 发送队列超过上限 " + std::to_string(kMaxSendQueueBytes) +
                         " 字节 (已排队 " + std::to_string(m_queuedBytes) + "), 对端未接收, 关闭连接");
        // Shutting down makes the socket readable, so the owner's wait wakes and the
        // next Heartbeat delivers the close.
        m_closeDue = true;
        tcp_platform::ShutdownBoth(m_socket);
        return TP_ERR_QUEUE_FULL;
    }
    const bool wasEmpty = m_queue.empty();
    m_queue.push_back(PendingSend{sendId, data, len, 0});
    m_queuedBytes += len;
    if (wasEmpty) {
        // Start at once: most packets leave here without waiting for the next poll.
        bool failed = false;
        FlushQueue(failed);
        if (failed) m_closeDue = true;  // an errored socket is readable: the poll comes
    }
    UpdateWatch();
    return TP_OK;
}

int TPTCPClient::FlushQueue(bool& failed) {
    failed = false;
    int sentTotal = 0;
    while (!m_queue.empty()) {
        PendingSend& p = m_queue.front();
        const int n = tcp_platform::SendSome(m_socket, p.data + p.sent, p.len - p.sent);
        if (n == tcp_platform::kIoWouldBlock) break;
        if (n <= 0) {
            failed = true;
            break;
        }
        p.sent += static_cast<uint32_t>(n);
        m_queuedBytes -= static_cast<uint32_t>(n);
        sentTotal += n;
        if (p.sent == p.len) {
            m_completed.push_back(p.id);
            m_queue.pop_front();
        }
    }
    return sentTotal;
}

bool TPTCPClient::Fail() {
    Close();
    if (m_listener) m_listener->OnClose(0, 0);
    return false;
}

int TPTCPClient::Heartbeat() {
    DC_ASSERT_ON_THREAD(!m_watcher || m_watcher->IsOnThreadOrNotRunning());
    if (m_socket == kInvalidSocket) return TP_ERR_NOT_OPEN;
    if (m_connecting) {
        const int status = tcp_platform::ConnectStatus(m_socket);
        if (status == tcp_platform::kConnectPending) return TP_OK;
        if (status == TP_OK) {
            m_connecting = false;
            UpdateWatch();
        } else {
            Close();
        }
        // The listener may start sending, close, or start another connect from here.
        if (m_listener) m_listener->OnEvent(TP_EVENT_CONNECT, status, 0, 0);
        return TP_OK;
    }
    const uint32_t generation = m_generation;
    auto deliverCompleted = [&]() {
        while (!m_completed.empty()) {
            const uint32_t id = m_completed.front();
            m_completed.pop_front();
            if (m_listener) m_listener->OnSendComplete(0, 0, id, 0);
            if (generation != m_generation) return false;
        }
        return true;
    };

    if (!deliverCompleted()) return TP_OK;
    if (m_closeDue) {
        Fail();
        return TP_OK;
    }
    bool failed = false;
    FlushQueue(failed);
    if (failed) {
        Fail();
        return TP_OK;
    }
    if (!deliverCompleted()) return TP_OK;

    // Drain what is readable: the owner's wait is level-triggered, so leaving bytes
    // behind (beyond the per-poll cap) only brings the next pass sooner.
    std::vector<uint8_t>& buffer = RecvBuffer();
    uint32_t total = 0;
    while (total < kRecvPerPoll) {
        const int n = tcp_platform::RecvSome(m_socket, buffer.data(), kRecvChunk);
        if (n == tcp_platform::kIoWouldBlock) break;
        if (n <= 0) {  // orderly close by the peer, or an error
            Fail();
            return TP_OK;
        }
        total += static_cast<uint32_t>(n);
        if (m_listener) m_listener->OnReceive(0, 0, buffer.data(), n);
        if (generation != m_generation) return TP_OK;
    }
    UpdateWatch();
    return TP_OK;
}

}  // namespace DuRezoviz
