#include "protocol/NginxTcpClient.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstring>
#include <utility>

#include "durezoviz/Logger.h"
#include "framework/CodeText.h"
#include "framework/ThreadCheck.h"
#include "durezoviz/TaskTimerThread.h"

using DuRezoviz::CQvLogger;
using DuRezoviz::CQvTaskTimerThread;
using DuRezoviz::CQvTime;
using DuRezoviz::SmartPtr;

// Wakes the loop at the end of each wait of an attempt (on the loop thread). One repeating
// timer stays armed from the attempt's start to its end, and each new wait restarts it
// (m_countFrom reset) with the wait's length. Not one timer armed per wait: a timer armed
// from inside a one-shot's firing is due at once in that same pass, whatever its delay,
// while a restarted repeating timer is always keyed afresh. Firing early is harmless: the
// client goes by its own clock. m_owner is cleared by the client's destructor, so a timer
// the loop still holds never reaches a destroyed client.
class CNginxTcpClient::DeadlineTimer : public DuRezoviz::CQvTimer {
public:
    explicit DeadlineTimer(CNginxTcpClient* owner) : CQvTimer(CQvTime(), true, CQvTime()), m_owner(owner) {}
    void OnTimer() override {
        if (m_owner) m_owner->OnDeadline();
    }
    CNginxTcpClient* m_owner;
};

namespace {

bool IsDottedIpv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::vector<std::string> LookUpIpv4(const std::string& domain, const std::string& port) {
    std::vector<std::string> out;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(domain.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) return out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {0};
        in_addr addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (inet_ntop(AF_INET, &addr, text, sizeof(text)) != nullptr) out.push_back(text);
    }
    freeaddrinfo(list);
    return out;
}

}  // namespace

CNginxTcpClient::LookUpFn CNginxTcpClient::s_lookUp = &LookUpIpv4;

CNginxTcpClient::CNginxTcpClient(IQvDialPacketListener* listener)
    : m_client(new DuRezoviz::TPTCPClient(this, 1)),
      m_assembler(new CDialPacketAssembler(1, listener)),
      m_listener(listener),
      m_sendSeq(0),
      m_domainIndex(0),
      m_port(0),
      m_attemptTimeout(CQvTime::seconds(3)),
      m_phase(Phase::Idle),
      m_firstDomain(0),
      m_domainsTried(0),
      m_tryIndex(0),
      m_nextAddr(0),
      m_wait(0),
      m_deadlineUs(0),
      m_timerLoop(nullptr) {}

CNginxTcpClient::~CNginxTcpClient() {
    EndAttempt();
    if (m_deadlineTimer) static_cast<DeadlineTimer*>(m_deadlineTimer.get())->m_owner = nullptr;
    delete m_assembler;
    m_assembler = nullptr;
    delete m_client;  // closes without callbacks
    m_client = nullptr;
    m_pendingSends.clear();
}

int CNginxTcpClient::Connect(size_t firstDomain) {
    DC_ASSERT_ON_THREAD(!m_client->Watcher() || m_client->Watcher()->IsOnThreadOrNotRunning());
    Close();
    // The dial module resets the assembler before each attempt too; doing it here as
    // well means no byte (and no overflow state) of the old stream can reach the new one.
    m_assembler->Reset();
    if (m_domains.empty()) {
        m_failureLog.Failed("", "no domain",
                            "[CNginxTcpClient] 未配置拨号服务器域名 (ZURaziRorodi.xml: root/BusinessDomains/Domain), "
                            "无法连接");
        return -1;
    }
    if (m_port < 1 || m_port > 65535) {
        // No address can take this port: each dotted one fails at once, as it always
        // did. Names are not looked up for it.
        for (const std::string& domain : m_domains)
            if (IsDottedIpv4(domain)) LogFailure(domain, domain, DuRezoviz::TP_ERR_ARG);
        return -1;
    }
    m_firstDomain = firstDomain % m_domains.size();
    m_domainsTried = 0;
    m_tryAddrs.clear();
    m_nextAddr = 0;
    // The first step comes from the loop (its next pass, or the timer due at once), so that
    // even an attempt whose every address fails at once reports from there, not from here.
    StartWait(Phase::Starting, CQvTime());
    return 0;
}

void CNginxTcpClient::Close() {
    DC_ASSERT_ON_THREAD(!m_client->Watcher() || m_client->Watcher()->IsOnThreadOrNotRunning());
    EndAttempt();
    m_client->Close();
    // Sends of the closed connection will never complete: release them now, or every
    // reconnect would strand a few packets here for the life of the process. Swapped out
    // first so a packet's destructor cannot find the table half-cleared.
    std::map<uint32_t, DialPacketPtr> abandoned;
    abandoned.swap(m_pendingSends);
}

int CNginxTcpClient::Poll() {
    DC_ASSERT_ON_THREAD(!m_client->Watcher() || m_client->Watcher()->IsOnThreadOrNotRunning());
    if (m_phase != Phase::Idle) {
        Step();
        return 0;
    }
    return m_client->Heartbeat();
}

void CNginxTcpClient::StartWait(Phase phase, CQvTime timeout) {
    m_lookup.Abandon();
    ++m_wait;
    m_phase = phase;
    m_deadlineUs = CQvTime::monotonic().toMicroSeconds() + timeout.toMicroSeconds();
    CQvTaskTimerThread* loop = m_client->Watcher();
    if (loop == nullptr) return;  // polled by hand: Poll sees the deadline
    // The timer service reads a zero or negative period as one second.
    const CQvTime period = timeout.toMicroSeconds() > 0 ? timeout : CQvTime::microSeconds(1);
    if (!m_deadlineTimer) m_deadlineTimer = new DeadlineTimer(this);
    m_deadlineTimer->m_delay = period;
    m_deadlineTimer->m_interval = period;
    m_deadlineTimer->m_countFrom = CQvTime();  // restarts an armed timer's wait
    if (m_timerLoop == nullptr) {
        m_timerLoop = loop;
        loop->create_timer(m_deadlineTimer);
    }
}

void CNginxTcpClient::EndAttempt() {
    m_lookup.Abandon();
    ++m_wait;
    m_phase = Phase::Idle;
    if (m_timerLoop && m_deadlineTimer) m_timerLoop->destory_timer(m_deadlineTimer);
    m_timerLoop = nullptr;
}

void CNginxTcpClient::OnDeadline() { Step(); }

void CNginxTcpClient::Step() {
    const auto expired = [this] { return CQvTime::monotonic().toMicroSeconds() >= m_deadlineUs; };
    switch (m_phase) {
    case Phase::Idle:
        return;
    case Phase::Starting:
        NextAddress();
        return;
    case Phase::Resolving: {
        // An answer that is in counts even when the deadline has just passed (with a loop
        // it is normally delivered to OnResolved first).
        std::vector<std::string> addrs;
        if (m_lookup.TryTake(addrs)) {
            OnResolved(addrs);
            return;
        }
        if (!expired()) return;
        OnResolved(addrs, true);  // no answer: no addresses, the next domain follows
        return;
    }
    case Phase::Connecting: {
        // The connect may have ended just as the deadline passed: look first.
        const uint32_t wait = m_wait;
        m_client->Heartbeat();
        if (wait != m_wait || !expired()) return;
        m_client->Close();
        LogFailure(m_tryDomain, m_tryIp, DuRezoviz::TP_ERR_TIMEOUT);
        NextAddress();
        return;
    }
    }
}

void CNginxTcpClient::NextAddress() {
    for (;;) {
        if (m_nextAddr < m_tryAddrs.size()) {
            m_tryIp = m_tryAddrs[m_nextAddr++];
            const int result = m_client->StartConnect(m_tryIp.c_str(), m_port);
            if (result == DuRezoviz::TP_OK) {
                StartWait(Phase::Connecting, m_attemptTimeout);
                return;
            }
            LogFailure(m_tryDomain, m_tryIp, result);
            continue;
        }
        if (m_domainsTried >= m_domains.size()) {
            Finish(-1);
            return;
        }
        m_tryIndex = (m_firstDomain + m_domainsTried++) % m_domains.size();
        m_tryDomain = m_domains[m_tryIndex];
        m_tryAddrs.clear();
        m_nextAddr = 0;
        if (IsDottedIpv4(m_tryDomain)) {
            m_tryAddrs.push_back(m_tryDomain);
            continue;
        }
        if (StartResolve()) return;
        // No helper thread: this domain is skipped like one that does not resolve.
        m_failureLog.Failed("resolve " + m_tryDomain, "no helper",
                            "[CNginxTcpClient] 域名 " + m_tryDomain + " 无法解析: no thread for the name look-up");
    }
}

bool CNginxTcpClient::StartResolve() {
    const LookUpFn lookUp = s_lookUp;
    const std::string domain = m_tryDomain;
    const std::string port = std::to_string(m_port);
    StartWait(Phase::Resolving, m_attemptTimeout);
    if (m_lookup.Start([lookUp, domain, port] { return lookUp(domain, port); }, m_client->Watcher(),
                       [this](std::vector<std::string>& addrs) { OnResolved(addrs); }))
        return true;
    return false;
}

void CNginxTcpClient::OnResolved(std::vector<std::string>& addrs, bool timedOut) {
    m_lookup.Abandon();
    const std::string subject = "resolve " + m_tryDomain;
    if (!addrs.empty())
        m_failureLog.Recovered(subject);
    else if (timedOut)
        m_failureLog.Failed(subject, "timeout",
                            "[CNginxTcpClient] 域名 " + m_tryDomain + " 无法解析: no answer from the name look-up within " +
                                std::to_string(m_attemptTimeout.toMicroSeconds() / 1000) + " ms");
    else
        m_failureLog.Failed(subject, "unknown", "[CNginxTcpClient] 域名 " + m_tryDomain + " 无法解析: unknown host name");
    m_tryAddrs.swap(addrs);
    m_nextAddr = 0;
    NextAddress();
}

void CNginxTcpClient::Finish(int result) {
    EndAttempt();
    if (result == 0) {
        m_failureLog.RecoveredAll();
        m_domain = m_tryDomain;
        m_domainIndex = m_tryIndex;
        m_ip = m_tryIp;
        CQvLogger::Info("[CNginxTcpClient] 连接域名 " + m_domain + " ip = " + m_ip + " port = " +
                        std::to_string(m_port) + "成功");
    }
    if (m_listener) m_listener->OnConnect(result);
}

void CNginxTcpClient::LogFailure(const std::string& domain, const std::string& ip, int result) {
    m_failureLog.Failed("connect " + domain + " " + ip, std::to_string(m_port) + " " + std::to_string(result),
                        "[CNginxTcpClient] 连接域名 " + domain + " ip = " + ip + " port = " + std::to_string(m_port) +
                            "失败, connect return " + DuRezoviz::CodeWords(DuRezoviz::CodeKind::DialLink, result));
}

int CNginxTcpClient::Send(DialPacketPtr packet) {
    DC_ASSERT_ON_THREAD(!m_client->Watcher() || m_client->Watcher()->IsOnThreadOrNotRunning());
    if (packet.isNull()) {
        CQvLogger::Error("[CNginxTcpClient] 异步发送数据包失败, 数据包为空");
        return 0;
    }
    if (m_sendSeq == 0xFFFFFFFFu) m_sendSeq = 0;
    const uint32_t id = ++m_sendSeq;
    m_pendingSends[id] = packet;
    const int result = m_client->Send(id, packet->GetWireData(), packet->GetWireSize());
    if (result != 0) {
        CQvLogger::Error("[CNginxTcpClient] 异步发送数据包失败, Send返回 " +
                         DuRezoviz::CodeWords(DuRezoviz::CodeKind::DialLink, result));
        m_pendingSends.erase(id);
    }
    return 0;
}

int CNginxTcpClient::OnSendComplete(int, int, uint32_t sendId, int result) {
    if (result == 0) m_pendingSends.erase(sendId);
    return 0;
}

int CNginxTcpClient::OnReceive(int, int, const uint8_t* data, int len) {
    if (len <= 0 || data == nullptr) return 0;
    m_assembler->Feed(data, static_cast<uint32_t>(len));
    if (m_assembler->Overflowed()) {
        // The peer announced a body we will not hold; the stream cannot be resynchronised.
        CQvLogger::Error("[CNginxTcpClient] 收到的包体长度 " +
                         std::to_string(m_assembler->OverflowBodyLen()) + " 超过上限 " +
                         std::to_string(DialWire::kMaxBodySize) + ", 关闭连接");
        m_client->Close();
        OnClose(0, 0);
    }
    return 0;
}

int CNginxTcpClient::OnClose(int a, int b) {
    if (m_listener) m_listener->OnClose(a, b);
    // Released after the listener has heard of the close; swapped out first so a
    // packet's destructor cannot find the table half-cleared.
    std::map<uint32_t, DialPacketPtr> abandoned;
    abandoned.swap(m_pendingSends);
    abandoned.clear();
    return 0;
}

int CNginxTcpClient::OnEvent(int a, int b, int, int) {
    if (a != DuRezoviz::TP_EVENT_CONNECT || m_phase != Phase::Connecting) return 0;
    if (b == DuRezoviz::TP_OK) {
        Finish(0);
        return 0;
    }
    LogFailure(m_tryDomain, m_tryIp, b);
    NextAddress();
    return 0;
}
