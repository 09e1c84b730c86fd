// CNginxTcpClient and TPTCPClient against loopback peers: the connect attempt over a domain
// list (order, exact log lines, deadlines, names resolved off the loop thread, Close and a
// new Connect cancelling an attempt), sends and their completion, receiving, the close
// rules, and the bounds on what a peer can make us hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/CodeText.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/Task.h"
#include "protocol/DialPackets.h"
#include "protocol/NginxTcpClient.h"
#include "protocol_test_util.h"

using namespace DuRezoviz;
using prototest::CloseSock;
using prototest::kNoSock;
using prototest::kUuidA;
using prototest::kUuidB;
using prototest::LogCapture;
using prototest::LoopbackPeer;
using prototest::PumpUntil;
using prototest::RawHeader;
using prototest::RawPacket;
using prototest::Sock;
using prototest::WaitReady;
using Clock = std::chrono::steady_clock;

namespace {

::testing::Environment* const kNet = ::testing::AddGlobalTestEnvironment(new prototest::NetEnvironment);

class Recorder : public IQvDialPacketListener {
public:
    int OnPacket(int link, int, CQvDialPacketBase* p) override {
        std::lock_guard<std::mutex> lock(m);
        links.push_back(link);
        packets.push_back(DialPacketPtr(p));
        return 0;
    }
    int OnClose(int, int) override {
        if (onClose) onClose();
        ++closes;
        return 0;
    }
    int OnConnect(int result) override {
        {
            std::lock_guard<std::mutex> lock(m);
            outcomes.push_back(result);
        }
        if (onConnect) onConnect(result);
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return packets.size();
    }
    std::vector<int> Outcomes() {
        std::lock_guard<std::mutex> lock(m);
        return outcomes;
    }
    std::mutex m;
    std::vector<int> links;
    std::vector<DialPacketPtr> packets;
    std::vector<int> outcomes;
    std::atomic<int> closes{0};
    std::function<void()> onClose;
    std::function<void(int)> onConnect;
};

std::string Wire(const DialPacketPtr& p) {
    return std::string(reinterpret_cast<const char*>(p->GetWireData()), p->GetWireSize());
}

DialPacketPtr Heartbeat() {
    DialPacketPtr p(new CQvDialPacketHeartbeat(kUuidA));
    p->Encode();
    return p;
}

bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    return PumpUntil([] {}, pred, ms);
}

// A client connected to a fresh loopback peer, polled by hand on the test thread (no
// loop: the client works without a watcher when its owner polls it).
struct Connected {
    Recorder rec;
    LoopbackPeer peer;
    CNginxTcpClient client{&rec};
    bool ok = false;
    Connected() {
        client.m_domains = {"127.0.0.1"};
        client.m_port = peer.Port();
        ok = client.Connect() == 0 && Pump([this] { return !rec.Outcomes().empty(); }) &&
             rec.Outcomes() == std::vector<int>{0} && peer.Accept();
    }
    bool Pump(const std::function<bool()>& pred, int ms = 5000) {
        return PumpUntil([this] { client.Poll(); }, pred, ms);
    }
};

const std::string kTag = "[CNginxTcpClient] ";

std::string FailLine(const std::string& domain, const std::string& ip, int port, int result) {
    return kTag + "连接域名 " + domain + " ip = " + ip + " port = " + std::to_string(port) + "失败, connect return " +
           DuRezoviz::CodeWords(DuRezoviz::CodeKind::DialLink, result);
}

std::string ResolveLine(const std::string& domain, const std::string& why = "unknown host name") {
    return kTag + "域名 " + domain + " 无法解析: " + why;
}

const std::string kNoDomainLine =
    kTag + "未配置拨号服务器域名 (ZURaziRorodi.xml: root/BusinessDomains/Domain), 无法连接";

std::string OkLine(const std::string& domain, const std::string& ip, int port) {
    return kTag + "连接域名 " + domain + " ip = " + ip + " port = " + std::to_string(port) + "成功";
}

std::vector<std::string> Texts(const std::vector<LogCapture::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// ---------------------------------------------------------------- the test's own loop

class RunTask : public CQvTaskEx {
public:
    static constexpr int32_t kType = 0x7E57;
    explicit RunTask(std::function<void()> f) : CQvTaskEx(kType), fn(std::move(f)) {}
    std::function<void()> fn;
    std::promise<void> done;
};

// A task thread owning one client the way the dial module owns its own: the loop watches
// the client's socket and every pass polls the client while it is connected or connecting.
// The client is only touched on the loop thread (Run).
class ClientLoop : public CQvTaskTimerThread {
public:
    ClientLoop() : CQvTaskTimerThread("Thread", 1024), client(&rec) {
        client.m_client->SetWatcher(this);
        started = start(0) == 0;
    }
    ~ClientLoop() override {
        terminate();
        join();
    }
    // Runs fn on the loop thread and waits for it; false when it did not run within 5 s.
    bool Run(std::function<void()> fn) {
        SmartPtr<RunTask> task(new RunTask(std::move(fn)));
        std::future<void> f = task->done.get_future();
        add_task(SmartPtr<CQvTask>(task));
        return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    // Sets the targets and calls Connect() on the loop; its result.
    int Connect(const std::vector<std::string>& domains, int port, size_t first = 0) {
        int result = 99;
        Run([&] {
            client.m_domains = domains;
            client.m_port = port;
            result = client.Connect(first);
        });
        return result;
    }
    template <class T>
    T Get(const std::function<T()>& fn) {
        T v{};
        Run([&] { v = fn(); });
        return v;
    }
    bool processTask(SmartPtr<CQvTaskEx> task) override {
        if (task && task->m_type == RunTask::kType) {
            if (RunTask* r = dynamic_cast<RunTask*>(task.get())) {
                r->fn();
                r->done.set_value();
            }
        }
        return true;
    }
    void beforeProcessTask() override {
        ++passes;
        if (client.IsConnected() || (pollWhileConnecting && client.IsConnecting())) client.Poll();
    }
    bool WaitOutcomes(size_t n, int ms = 10000) {
        return WaitFor([&] { return rec.Outcomes().size() >= n; }, ms);
    }

    Recorder rec;
    CNginxTcpClient client;
    bool started = false;
    std::atomic<long> passes{0};
    // Off: only the attempt's own timer moves it on (as when a deadline falls between
    // the pass's poll and its timers).
    std::atomic<bool> pollWhileConnecting{true};
};

// A listening socket on ip:port (port 0: a free one). Connections it accepts stay open
// until it is destroyed.
class Listener {
public:
    Listener(const char* ip, int port, int backlog = 4) {
        m_sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        m_ok = bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_sock, backlog) == 0;
        socklen_t len = sizeof(a);
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() {
        for (Sock s : m_accepted) CloseSock(s);
        if (m_sock != kNoSock) CloseSock(m_sock);
    }
    bool Ok() const { return m_ok; }
    int Port() const { return m_port; }
    bool Accept(int ms = 5000) {
        Sock s = dctest::AcceptWithin(m_sock, ms);
        if (s == kNoSock) return false;
        m_accepted.push_back(s);
        return true;
    }

private:
    Sock m_sock = kNoSock;
    std::vector<Sock> m_accepted;
    bool m_ok = false;
    int m_port = 0;
};

// An address that never answers: a backlog-0 listener whose queue is filled with
// connections nobody accepts, after which the OS drops further SYNs. Silent() is false
// where the network stack keeps accepting beyond the backlog (the test then skips).
class SilentAddress {
public:
    explicit SilentAddress(const char* ip, int port = 0) : m_listener(ip, port, 0) {
        uint32_t addr = 0;
        if (!m_listener.Ok() || !tcp_platform::ParseIpv4(ip, addr)) return;
        for (int i = 0; i < 8 && !m_silent; ++i) {
            SocketHandle s = tcp_platform::OpenStream();
            if (s == kInvalidSocket) return;
            m_fillers.push_back(s);
            int r = tcp_platform::StartConnect(s, addr, static_cast<uint16_t>(m_listener.Port()));
            const auto end = Clock::now() + std::chrono::milliseconds(300);
            while (r == tcp_platform::kConnectPending && Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                r = tcp_platform::ConnectStatus(s);
            }
            m_silent = r == tcp_platform::kConnectPending;
        }
    }
    ~SilentAddress() {
        for (SocketHandle s : m_fillers) tcp_platform::CloseSocket(s);
    }
    bool Silent() const { return m_silent; }
    int Port() const { return m_listener.Port(); }

private:
    Listener m_listener;
    std::vector<SocketHandle> m_fillers;
    bool m_silent = false;
};

// Made-up names for the resolver seam: "two.test" has two addresses; "slow.test" answers
// 127.0.0.1 only once the gate opens; any other name goes to the real resolver.
struct SlowGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int answered = 0;
};
CNginxTcpClient::LookUpFn g_realLookUp = nullptr;
SlowGate& Gate() {
    static SlowGate* gate = new SlowGate();  // never destroyed: a helper may still wait on it
    return *gate;
}
std::vector<std::string> TestLookUp(const std::string& domain, const std::string& port) {
    if (domain == "two.test") return {"127.0.0.2", "127.0.0.1"};
    if (domain == "slow.test") {
        SlowGate& g = Gate();
        std::unique_lock<std::mutex> lock(g.m);
        g.cv.wait_for(lock, std::chrono::seconds(20), [&g] { return g.open; });
        ++g.answered;
        g.cv.notify_all();
        return {"127.0.0.1"};
    }
    return g_realLookUp(domain, port);
}
// Installs TestLookUp, with the gate closed, for the life of the object (create it before
// the loop, so that it outlives it).
class FakeNames {
public:
    FakeNames() : m_prev(CNginxTcpClient::s_lookUp) {
        {
            std::lock_guard<std::mutex> lock(Gate().m);
            Gate().open = false;
            Gate().answered = 0;
        }
        g_realLookUp = m_prev;
        CNginxTcpClient::s_lookUp = &TestLookUp;
    }
    ~FakeNames() {
        Release(0);
        CNginxTcpClient::s_lookUp = m_prev;
    }
    // Opens the gate; true once `answers` slow lookups have returned.
    bool Release(int answers) {
        SlowGate& g = Gate();
        std::unique_lock<std::mutex> lock(g.m);
        g.open = true;
        g.cv.notify_all();
        return g.cv.wait_for(lock, std::chrono::seconds(5), [&] { return g.answered >= answers; });
    }

private:
    CNginxTcpClient::LookUpFn m_prev;
};

}  // namespace

// ---------------------------------------------------------------- connecting, on a loop

TEST(NginxTcpClientConnect, ConnectsOnTheLoopAndTakesSends) {
    LogCapture log;
    LoopbackPeer peer;
    ClientLoop loop;
    ASSERT_TRUE(loop.started);
    ASSERT_EQ(loop.Connect({"127.0.0.1"}, peer.Port()), 0);
    ASSERT_TRUE(loop.WaitOutcomes(1));
    EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{0});
    EXPECT_TRUE(loop.Get<bool>([&] { return loop.client.IsConnected() && !loop.client.IsConnecting(); }));
    EXPECT_EQ(loop.Get<std::string>([&] { return loop.client.m_domain + "/" + loop.client.m_ip; }),
              "127.0.0.1/127.0.0.1");
    EXPECT_EQ(Texts(log.Lines(kTag)), std::vector<std::string>{OkLine("127.0.0.1", "127.0.0.1", peer.Port())});
    ASSERT_TRUE(peer.Accept());
    // The socket takes sends as soon as the outcome is in.
    DialPacketPtr hb = Heartbeat();
    loop.Run([&] { loop.client.Send(hb); });
    EXPECT_EQ(peer.Receive(Wire(hb).size()), Wire(hb));
}

// Domains in order, each domain's addresses in order: an unresolvable name is skipped
// without a line, a refused address gets its error line, the first that accepts gets the
// success line and is remembered; nothing after it is tried.
TEST(NginxTcpClientConnect, DomainsAndAddressesInOrder) {
    FakeNames names;
    LoopbackPeer peer;
    const int port = peer.Port();
    struct Case {
        std::vector<std::string> domains;
        std::vector<std::string> lines;
        std::string connected;  // domain/ip/its index
        size_t first = 0;       // the domain the attempt begins with
    } cases[] = {
        {{"nosuchhost.invalid", "127.0.0.2", "127.0.0.1", "127.0.0.3"},
         {ResolveLine("nosuchhost.invalid"), FailLine("127.0.0.2", "127.0.0.2", port, TP_ERR_REFUSED),
          OkLine("127.0.0.1", "127.0.0.1", port)},
         "127.0.0.1/127.0.0.1/2"},
        {{"two.test", "127.0.0.3"},
         {FailLine("two.test", "127.0.0.2", port, TP_ERR_REFUSED), OkLine("two.test", "127.0.0.1", port)},
         "two.test/127.0.0.1/0"},
        {{"localhost"}, {OkLine("localhost", "127.0.0.1", port)}, "localhost/127.0.0.1/0"},
        // Beginning further on: the domains after it, then those before it.
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3"},
         {FailLine("127.0.0.2", "127.0.0.2", port, TP_ERR_REFUSED), FailLine("127.0.0.3", "127.0.0.3", port, TP_ERR_REFUSED),
          OkLine("127.0.0.1", "127.0.0.1", port)},
         "127.0.0.1/127.0.0.1/0", 1},
        {{"127.0.0.2", "localhost"}, {OkLine("localhost", "127.0.0.1", port)}, "localhost/127.0.0.1/1", 1},
        {{"127.0.0.1", "127.0.0.2"},
         {FailLine("127.0.0.2", "127.0.0.2", port, TP_ERR_REFUSED), OkLine("127.0.0.1", "127.0.0.1", port)},
         "127.0.0.1/127.0.0.1/0", 3},  // past the end: counted round the list
    };
    for (const Case& c : cases) {
        LogCapture log;
        ClientLoop loop;
        ASSERT_EQ(loop.Connect(c.domains, port, c.first), 0);
        ASSERT_TRUE(loop.WaitOutcomes(1)) << c.domains[0];
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{0}) << c.domains[0];
        const auto lines = log.Lines(kTag);
        EXPECT_EQ(Texts(lines), c.lines);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].level, i + 1 < lines.size() ? CQvLogger::LevelError : CQvLogger::LevelInfo);
        EXPECT_EQ(loop.Get<std::string>([&] {
                      return loop.client.m_domain + "/" + loop.client.m_ip + "/" + std::to_string(loop.client.m_domainIndex);
                  }),
                  c.connected);
        ASSERT_TRUE(peer.Accept());
        peer.ClosePeer();
    }
}

// Every address failing: one OnConnect(-1) after one error line per address. A port no
// address can take: Connect() itself says -1, with the line of each dotted address, and
// no OnConnect follows. Nothing configured: -1 and a line that says so.
TEST(NginxTcpClientConnect, FailuresAreLoggedPerAddress) {
    LoopbackPeer closed;
    const int refusedPort = closed.Port();
    closed.StopListening();
    struct Case {
        std::vector<std::string> domains;
        int port;
        int connectResult;
        std::vector<std::string> lines;
    } cases[] = {
        {{"127.0.0.1", "127.0.0.2"}, refusedPort, 0,
         {FailLine("127.0.0.1", "127.0.0.1", refusedPort, TP_ERR_REFUSED),
          FailLine("127.0.0.2", "127.0.0.2", refusedPort, TP_ERR_REFUSED)}},
        {{"127.0.0.1"}, 0, -1, {FailLine("127.0.0.1", "127.0.0.1", 0, TP_ERR_ARG)}},
        {{"127.0.0.1", "localhost"}, 70000, -1, {FailLine("127.0.0.1", "127.0.0.1", 70000, TP_ERR_ARG)}},
        {{}, 9, -1, {kNoDomainLine}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ClientLoop loop;
        ASSERT_EQ(loop.Connect(c.domains, c.port), c.connectResult) << c.port;
        if (c.connectResult == 0) {
            ASSERT_TRUE(loop.WaitOutcomes(1));
            EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{-1});
        }
        EXPECT_FALSE(loop.Get<bool>([&] { return loop.client.IsConnecting() || loop.client.IsConnected(); }));
        const auto lines = log.Lines(kTag);
        EXPECT_EQ(Texts(lines), c.lines) << c.port;
        for (const auto& l : lines) EXPECT_EQ(l.level, CQvLogger::LevelError);
    }
    // Nothing more comes later for the attempts that never started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// An address that never answers: after the 3 s deadline the attempt has its time-out line
// and moves on to the next address, or reports the failure when there is none. The loop
// sleeps meanwhile.
TEST(NginxTcpClientConnect, SilentAddressEndsAtTheDeadline) {
    SilentAddress silent("127.0.0.1");
    if (!silent.Silent()) GTEST_SKIP() << "this network stack accepts beyond the backlog";
    const int port = silent.Port();
    Listener second("127.0.0.2", port);
    ASSERT_TRUE(second.Ok());
    SilentAddress silent3("127.0.0.3", port);
    if (!silent3.Silent()) GTEST_SKIP() << "this network stack accepts beyond the backlog";
    struct Case {
        std::vector<std::string> domains;
        int64_t timeoutMs;
        int outcome;
        std::vector<std::string> lines;
    } cases[] = {
        {{"127.0.0.1"}, 0, -1, {FailLine("127.0.0.1", "127.0.0.1", port, TP_ERR_TIMEOUT)}},
        {{"127.0.0.1", "127.0.0.2"}, 400, 0,
         {FailLine("127.0.0.1", "127.0.0.1", port, TP_ERR_TIMEOUT), OkLine("127.0.0.2", "127.0.0.2", port)}},
        // Each address has a deadline of its own, also the one started when the
        // previous one's ran out.
        {{"127.0.0.1", "127.0.0.3"}, 400, -1,
         {FailLine("127.0.0.1", "127.0.0.1", port, TP_ERR_TIMEOUT),
          FailLine("127.0.0.3", "127.0.0.3", port, TP_ERR_TIMEOUT)}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ClientLoop loop;
        // 0: the product's own deadline, 3 s.
        const int64_t deadlineMs = c.timeoutMs ? c.timeoutMs : 3000;
        if (c.timeoutMs) loop.Run([&] { loop.client.m_attemptTimeout = CQvTime::milliSeconds(c.timeoutMs); });
        const auto t0 = Clock::now();
        const long passes0 = loop.passes.load();
        ASSERT_EQ(loop.Connect(c.domains, port), 0);
        ASSERT_TRUE(loop.WaitOutcomes(1, 10000));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        const int64_t silentAddresses = c.outcome == 0 ? 1 : static_cast<int64_t>(c.domains.size());
        EXPECT_GE(waited, silentAddresses * deadlineMs - 50) << "an attempt ended before its deadline";
        EXPECT_LT(loop.passes.load() - passes0, 60) << "the loop spun while the connect was under way";
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{c.outcome});
        EXPECT_EQ(Texts(log.Lines(kTag)), c.lines);
    }
}

// The deadline timer on its own ends each address's wait on time: the wait of the next
// address, started from inside the timer's firing, is a full deadline too.
TEST(NginxTcpClientConnect, DeadlineTimerAloneMovesTheAttemptOn) {
    SilentAddress silent("127.0.0.1");
    if (!silent.Silent()) GTEST_SKIP() << "this network stack accepts beyond the backlog";
    const int port = silent.Port();
    SilentAddress silent3("127.0.0.3", port);
    if (!silent3.Silent()) GTEST_SKIP() << "this network stack accepts beyond the backlog";
    LogCapture log;
    ClientLoop loop;
    loop.pollWhileConnecting = false;
    loop.Run([&] { loop.client.m_attemptTimeout = CQvTime::milliSeconds(400); });
    const auto t0 = Clock::now();
    ASSERT_EQ(loop.Connect({"127.0.0.1", "127.0.0.3"}, port), 0);
    ASSERT_TRUE(loop.WaitOutcomes(1));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(waited, 2 * 400 - 50) << "the second address did not get its own deadline";
    EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{-1});
    EXPECT_EQ(Texts(log.Lines(kTag)), (std::vector<std::string>{FailLine("127.0.0.1", "127.0.0.1", port, TP_ERR_TIMEOUT),
                                                                FailLine("127.0.0.3", "127.0.0.3", port, TP_ERR_TIMEOUT)}));
}

// Close() during an attempt at a silent address returns without waiting for the
// deadline, and nothing of the attempt comes afterwards: no OnConnect, no line.
TEST(NginxTcpClientConnect, CloseAbandonsAnAttemptAtOnce) {
    SilentAddress silent("127.0.0.1");
    if (!silent.Silent()) GTEST_SKIP() << "this network stack accepts beyond the backlog";
    LogCapture log;
    ClientLoop loop;
    loop.Run([&] { loop.client.m_attemptTimeout = CQvTime::milliSeconds(500); });
    ASSERT_EQ(loop.Connect({"127.0.0.1"}, silent.Port()), 0);
    ASSERT_TRUE(WaitFor([&] { return loop.Get<bool>([&] { return loop.client.m_client->IsConnecting(); }); }));
    int64_t closeMs = -1;
    loop.Run([&] {
        const auto t0 = Clock::now();
        loop.client.Close();
        closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    });
    EXPECT_LT(closeMs, 250) << "Close waited for the attempt";
    EXPECT_FALSE(loop.Get<bool>([&] { return loop.client.IsConnecting() || loop.client.IsConnected(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // past the deadline
    EXPECT_TRUE(loop.rec.Outcomes().empty());
    EXPECT_TRUE(log.Lines(kTag).empty());
}

// Names are resolved off the loop thread under the same deadline: a name that does not
// resolve, or not in time, is skipped with an Error line that says which and the next
// domain is tried. The
// late answer changes nothing, and may come after the client is gone.
TEST(NginxTcpClientConnect, NamesThatDoNotResolveInTime) {
    FakeNames names;
    LoopbackPeer peer;
    const int port = peer.Port();
    {
        LogCapture log;
        ClientLoop loop;
        loop.Run([&] { loop.client.m_attemptTimeout = CQvTime::milliSeconds(400); });
        const long passes0 = loop.passes.load();
        ASSERT_EQ(loop.Connect({"slow.test", "127.0.0.1"}, port), 0);
        ASSERT_TRUE(loop.WaitOutcomes(1));
        EXPECT_LT(loop.passes.load() - passes0, 60) << "the loop spun while the name was looked up";
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{0});
        EXPECT_EQ(Texts(log.Lines(kTag)),
                  (std::vector<std::string>{ResolveLine("slow.test", "no answer from the name look-up within 400 ms"),
                                            OkLine("127.0.0.1", "127.0.0.1", port)}));
        ASSERT_TRUE(peer.Accept());
        // The answer comes now, too late: nothing more happens.
        ASSERT_TRUE(names.Release(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{0});
        EXPECT_EQ(log.Lines(kTag).size(), 2u);
        EXPECT_TRUE(loop.Get<bool>([&] { return loop.client.IsConnected(); }));
        peer.ClosePeer();
    }
    {
        // A real name that does not resolve.
        LogCapture log;
        ClientLoop loop;
        ASSERT_EQ(loop.Connect({"nosuchhost.invalid"}, port), 0);
        ASSERT_TRUE(loop.WaitOutcomes(1));
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{-1});
        EXPECT_EQ(Texts(log.Lines(kTag)), std::vector<std::string>{ResolveLine("nosuchhost.invalid")});
    }
}

// The connect timer retries every few seconds: each failure is an Error line once per
// cause, its repeats are counted, and the count is told when a connect succeeds (or, for
// "nothing configured", never repeats at all).
TEST(NginxTcpClientConnect, RepeatedFailuresAreLoggedOnceThenCounted) {
    LoopbackPeer peer;  // on 127.0.0.1; 127.0.0.2 refuses its port
    const int port = peer.Port();
    LogCapture log;
    ClientLoop loop;
    ASSERT_EQ(loop.Connect({}, port), -1);
    ASSERT_EQ(loop.Connect({}, port), -1);
    for (size_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(loop.Connect({"nosuchhost.invalid", "127.0.0.2"}, port), 0);
        ASSERT_TRUE(loop.WaitOutcomes(i));
    }
    EXPECT_EQ(loop.rec.Outcomes(), (std::vector<int>{-1, -1, -1, -1}));
    ASSERT_EQ(loop.Connect({"nosuchhost.invalid", "127.0.0.2", "127.0.0.1"}, port), 0);
    ASSERT_TRUE(loop.WaitOutcomes(5));
    EXPECT_EQ(loop.rec.Outcomes().back(), 0);
    const std::string refused = FailLine("127.0.0.2", "127.0.0.2", port, TP_ERR_REFUSED);
    const std::string unknown = ResolveLine("nosuchhost.invalid");
    EXPECT_EQ(Texts(log.Lines(kTag)),
              (std::vector<std::string>{kNoDomainLine, unknown, refused, kNoDomainLine + " (repeated 1 time)",
                                        refused + " (repeated 4 times)",
                                        unknown + " (repeated 4 times)", OkLine("127.0.0.1", "127.0.0.1", port)}));
    for (const auto& l : log.Lines(kTag)) {
        if (l.text.find("成功") == std::string::npos) {
            EXPECT_EQ(l.level, CQvLogger::LevelError) << l.text;
        }
    }
    ASSERT_TRUE(peer.Accept());
}

// A helper still resolving when its client and loop are destroyed finishes without
// touching them (the sanitizer builds watch this).
TEST(NginxTcpClientConnect, HelperOutlivesItsClient) {
    FakeNames names;
    {
        ClientLoop loop;
        ASSERT_EQ(loop.Connect({"slow.test"}, 9), 0);
        ASSERT_TRUE(WaitFor([&] { return loop.passes.load() > 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(loop.Get<bool>([&] { return loop.client.IsConnecting(); }));
        EXPECT_TRUE(loop.rec.Outcomes().empty());
    }
    ASSERT_TRUE(names.Release(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// An outcome that is ready but not yet delivered when Close() and a new Connect() come is
// never delivered: only the new attempt reports. Both kinds of pending outcome: a socket
// whose connect has finished, and a name's answer.
TEST(NginxTcpClientConnect, StaleOutcomeIsNotDelivered) {
    FakeNames names;
    LoopbackPeer first;
    LoopbackPeer closed;
    const int refusedPort = closed.Port();
    closed.StopListening();
    {
        // The first attempt's connect has succeeded in the socket; the second is refused.
        LogCapture log;
        ClientLoop loop;
        ASSERT_TRUE(loop.Run([&] {
            loop.client.m_domains = {"127.0.0.1"};
            loop.client.m_port = first.Port();
            ASSERT_EQ(loop.client.Connect(), 0);
            loop.client.Poll();  // starts the connect
            ASSERT_TRUE(loop.client.m_client->IsConnecting());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshake is done
            loop.client.Close();
            loop.client.m_port = refusedPort;
            ASSERT_EQ(loop.client.Connect(), 0);
        }));
        ASSERT_TRUE(loop.WaitOutcomes(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{-1});
        EXPECT_EQ(Texts(log.Lines(kTag)),
                  std::vector<std::string>{FailLine("127.0.0.1", "127.0.0.1", refusedPort, TP_ERR_REFUSED)});
        EXPECT_EQ(loop.Get<std::string>([&] { return loop.client.m_domain; }), "");
    }
    {
        // The first attempt's name has its answer; the second attempt is refused.
        LogCapture log;
        ClientLoop loop;
        ASSERT_TRUE(loop.Run([&] {
            loop.client.m_domains = {"slow.test"};
            loop.client.m_port = first.Port();
            ASSERT_EQ(loop.client.Connect(), 0);
            loop.client.Poll();  // starts the lookup
            ASSERT_TRUE(names.Release(1));
            loop.client.Close();
            loop.client.m_domains = {"127.0.0.1"};
            loop.client.m_port = refusedPort;
            ASSERT_EQ(loop.client.Connect(), 0);
        }));
        ASSERT_TRUE(loop.WaitOutcomes(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(loop.rec.Outcomes(), std::vector<int>{-1});
        EXPECT_EQ(Texts(log.Lines(kTag)),
                  std::vector<std::string>{FailLine("127.0.0.1", "127.0.0.1", refusedPort, TP_ERR_REFUSED)});
    }
}

// An OnConnect handler may start the next attempt itself: the new attempt runs and
// reports once, the old one is over.
TEST(NginxTcpClientConnect, ListenerMayReconnectFromOnConnect) {
    LoopbackPeer peer;
    LoopbackPeer closed;
    const int refusedPort = closed.Port();
    closed.StopListening();
    ClientLoop loop;
    loop.rec.onConnect = [&](int result) {
        if (result != 0) {
            loop.client.m_port = peer.Port();
            loop.client.Connect();
        }
    };
    ASSERT_EQ(loop.Connect({"127.0.0.1"}, refusedPort), 0);
    ASSERT_TRUE(loop.WaitOutcomes(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(loop.rec.Outcomes(), (std::vector<int>{-1, 0}));
    EXPECT_TRUE(peer.Accept());
}

// ---------------------------------------------------------------- polled by hand

// A new Connect drops the old connection and releases its unfinished sends.
TEST(NginxTcpClientConnect, ReconnectDropsOldConnection) {
    Connected c;
    ASSERT_TRUE(c.ok);
    DialPacketPtr hb = Heartbeat();
    c.client.Send(hb);
    EXPECT_EQ(c.client.m_pendingSends.size(), 1u);
    LoopbackPeer second;
    c.client.m_port = second.Port();
    ASSERT_EQ(c.client.Connect(), 0);
    EXPECT_TRUE(c.client.m_pendingSends.empty());
    EXPECT_EQ(hb->RefCount(), 1);
    EXPECT_FALSE(c.client.IsConnected());
    ASSERT_TRUE(c.Pump([&] { return c.rec.Outcomes().size() == 2; }));
    EXPECT_EQ(c.rec.Outcomes(), (std::vector<int>{0, 0}));
    // The first peer got the heartbeat and then the end of the stream.
    EXPECT_EQ(c.peer.Receive(200, 2000), Wire(hb));
    EXPECT_EQ(c.rec.closes.load(), 0);
}

// Without a loop the owner's polls alone see the deadline.
TEST(NginxTcpClientConnect, DeadlineWithoutALoop) {
    SilentAddress silent("127.0.0.1");
    if (!silent.Silent()) GTEST_SKIP() << "this network stack accepts beyond the backlog";
    LogCapture log;
    Recorder rec;
    CNginxTcpClient client(&rec);
    client.m_domains = {"127.0.0.1"};
    client.m_port = silent.Port();
    client.m_attemptTimeout = CQvTime::milliSeconds(300);
    ASSERT_EQ(client.Connect(), 0);
    ASSERT_TRUE(PumpUntil([&] { client.Poll(); }, [&] { return !rec.Outcomes().empty(); }));
    EXPECT_EQ(rec.Outcomes(), std::vector<int>{-1});
    EXPECT_EQ(Texts(log.Lines(kTag)),
              std::vector<std::string>{FailLine("127.0.0.1", "127.0.0.1", silent.Port(), TP_ERR_TIMEOUT)});
}

TEST(NginxTcpClientSend, BytesArriveAndSendsComplete) {
    Connected c;
    ASSERT_TRUE(c.ok);
    DialPacketPtr hb = Heartbeat();
    DialPacketPtr login(new CQvDialPacketLoginReq(kUuidA, "600001", "42", "0", false));
    ASSERT_EQ(login->Build(nullptr), 0);
    EXPECT_EQ(c.client.Send(hb), 0);
    EXPECT_EQ(c.client.Send(login), 0);
    ASSERT_EQ(c.client.m_pendingSends.size(), 2u);
    EXPECT_EQ(c.client.m_pendingSends.begin()->first, 1u);
    EXPECT_EQ(c.client.m_pendingSends.rbegin()->first, 2u);
    const std::string expected = Wire(hb) + Wire(login);
    EXPECT_EQ(c.peer.Receive(expected.size()), expected);
    EXPECT_TRUE(c.Pump([&] { return c.client.m_pendingSends.empty(); }));
    EXPECT_EQ(hb->RefCount(), 1);
    EXPECT_EQ(login->RefCount(), 1);
}

TEST(NginxTcpClientSend, IdentifiersWrapToOne) {
    Connected c;
    ASSERT_TRUE(c.ok);
    c.client.m_sendSeq = 0xFFFFFFFEu;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        c.client.Send(Heartbeat());
        ids.push_back(c.client.m_sendSeq);
        EXPECT_EQ(c.client.m_pendingSends.count(c.client.m_sendSeq), 1u);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFFu, 1u, 2u}));
}

TEST(NginxTcpClientSend, RefusedSendIsLoggedAndDropped) {
    LogCapture log;
    Recorder rec;
    CNginxTcpClient client(&rec);  // never connected
    DialPacketPtr hb = Heartbeat();
    EXPECT_EQ(client.Send(hb), 0);
    EXPECT_TRUE(client.m_pendingSends.empty());
    EXPECT_EQ(hb->RefCount(), 1);
    const auto lines = log.Lines(kTag);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, CQvLogger::LevelError);
    EXPECT_EQ(lines[0].text, kTag + "异步发送数据包失败, Send返回 -6 (not connected)");
}

TEST(NginxTcpClientSend, CompletionRules) {
    Recorder rec;
    CNginxTcpClient client(&rec);
    DialPacketPtr p = Heartbeat();
    client.m_pendingSends[7] = p;
    client.OnSendComplete(0, 0, 8, 0);   // unknown id: nothing
    client.OnSendComplete(0, 0, 7, -1);  // failed: stays until the close
    EXPECT_EQ(client.m_pendingSends.size(), 1u);
    client.OnSendComplete(0, 0, 7, 0);
    EXPECT_TRUE(client.m_pendingSends.empty());
    EXPECT_EQ(p->RefCount(), 1);
}

// The listener hears of the close while the pending packets are still held; they are
// released right after.
TEST(NginxTcpClientClose, ListenerFirstThenPendingReleased) {
    Recorder rec;
    CNginxTcpClient client(&rec);
    DialPacketPtr a = Heartbeat(), b = Heartbeat();
    client.m_pendingSends[1] = a;
    client.m_pendingSends[2] = b;
    int refsSeen = 0;
    size_t pendingSeen = 0;
    rec.onClose = [&] {
        refsSeen = a->RefCount() + b->RefCount();
        pendingSeen = client.m_pendingSends.size();
    };
    client.OnClose(3, 4);
    EXPECT_EQ(rec.closes.load(), 1);
    EXPECT_EQ(pendingSeen, 2u);
    EXPECT_EQ(refsSeen, 4);
    EXPECT_TRUE(client.m_pendingSends.empty());
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 1);
}

TEST(NginxTcpClientReceive, ThreePacketsInOneChunk) {
    const std::string chunk = RawPacket(1, R"({"cmd":"callout"})", kUuidA, kUuidB) +
                              RawPacket(2, "", kUuidA, kUuidA) +
                              RawPacket(1, R"([{"cmd":"calloff"}])", kUuidB, kUuidB, 2);
    // Straight into the callback: all three before OnReceive returns, in order.
    {
        Recorder rec;
        CNginxTcpClient client(&rec);
        client.OnReceive(0, 0, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()));
        ASSERT_EQ(rec.packets.size(), 3u);
        EXPECT_EQ(rec.packets[0]->GetBody(), R"({"cmd":"callout"})");
        EXPECT_EQ(rec.packets[1]->GetDirection(), 2);
        EXPECT_EQ(rec.packets[2]->GetBodyKind(), 2);
        EXPECT_EQ(rec.links, (std::vector<int>{1, 1, 1}));
    }
    // And through a real socket.
    Connected c;
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.peer.SendAll(chunk));
    ASSERT_TRUE(c.Pump([&] { return c.rec.Count() == 3; }));
    EXPECT_EQ(c.rec.packets[2]->GetBody(), R"([{"cmd":"calloff"}])");
    EXPECT_EQ(c.rec.closes.load(), 0);
}

// The peer closes in the middle of a packet: one close, no packet, nothing left open.
TEST(NginxTcpClientReceive, PeerClosesMidPacket) {
    const std::string p = RawPacket(1, R"({"cmd":"callout","caller":"1"})", kUuidA, kUuidB);
    for (size_t cut : {size_t(0), size_t(40), size_t(95)}) {
        Connected c;
        ASSERT_TRUE(c.ok);
        if (cut) {
            ASSERT_TRUE(c.peer.SendAll(p.substr(0, cut)));
        }
        c.peer.ClosePeer();
        ASSERT_TRUE(c.Pump([&] { return c.rec.closes.load() == 1; })) << cut;
        EXPECT_EQ(c.rec.Count(), 0u);
        EXPECT_FALSE(c.client.m_client->IsOpen());
        EXPECT_EQ(c.client.m_client->Heartbeat(), TP_ERR_NOT_OPEN);
        EXPECT_EQ(c.rec.closes.load(), 1);
    }
}

// A header announcing more than 1 MiB: Error line, connection closed, close reported.
TEST(NginxTcpClientReceive, OversizeBodyClosesConnection) {
    LogCapture log;
    Connected c;
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.peer.SendAll(RawPacket(2, "", kUuidA, kUuidB) + RawHeader(1, 0x7FFFFFFF, kUuidA, kUuidB) + "abc"));
    ASSERT_TRUE(c.Pump([&] { return c.rec.closes.load() == 1; }));
    EXPECT_EQ(c.rec.Count(), 1u);
    EXPECT_FALSE(c.client.m_client->IsOpen());
    const auto lines = log.Lines(kTag + "收到的包体长度");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, CQvLogger::LevelError);
    EXPECT_EQ(lines[0].text, kTag + "收到的包体长度 2147483647 超过上限 1048576, 关闭连接");
    // The peer sees the connection end.
    EXPECT_EQ(c.peer.Receive(1, 2000), "");
}

// A peer that never reads: the queue stops at its bound, the connection closes with an
// Error line, and everything queued is released.
TEST(NginxTcpClientSend, PeerThatNeverReads) {
    LogCapture log;
    Connected c;
    ASSERT_TRUE(c.ok);
    DialPacketPtr big(new CQvDialPacketBase());
    big->SetDirection(1);
    big->SetBody(std::string(DialWire::kMaxBodySize, 'x'));
    ASSERT_EQ(big->Encode(), 0);
    int sends = 0;
    while (log.Lines("[TPTCPClient]").empty() && sends < 400) {
        c.client.Send(big);
        ++sends;
        EXPECT_LE(c.client.m_client->QueuedBytes(), TPTCPClient::kMaxSendQueueBytes);
    }
    ASSERT_LT(sends, 400);
    const auto lines = log.Lines("[TPTCPClient]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, CQvLogger::LevelError);
    EXPECT_NE(lines[0].text.find("4194304"), std::string::npos);
    EXPECT_EQ(log.Lines(kTag + "异步发送数据包失败, Send返回 -7 (send queue full)").size(), 1u);
    // Queued packets are held until the close, and a later send is refused meanwhile.
    EXPECT_EQ(c.client.m_pendingSends.size(), static_cast<size_t>(sends - 1));
    ASSERT_TRUE(c.Pump([&] { return c.rec.closes.load() == 1; }));
    EXPECT_TRUE(c.client.m_pendingSends.empty());
    EXPECT_EQ(big->RefCount(), 1);
    EXPECT_FALSE(c.client.m_client->IsOpen());
}

// Sends still queued when the peer goes away: one close, then all of them released.
TEST(NginxTcpClientSend, PeerClosesWithSendsPending) {
    Connected c;
    ASSERT_TRUE(c.ok);
    DialPacketPtr big(new CQvDialPacketBase());
    big->SetBody(std::string(DialWire::kMaxBodySize, 'x'));
    ASSERT_EQ(big->Encode(), 0);
    // Fill the socket buffers until our own queue holds bytes (the peer never reads).
    for (int i = 0; i < 64 && c.client.m_client->QueuedBytes() == 0; ++i) c.client.Send(big);
    ASSERT_GT(c.client.m_client->QueuedBytes(), 0u);
    ASSERT_FALSE(c.client.m_pendingSends.empty());
    size_t pendingAtClose = 0;
    c.rec.onClose = [&] { pendingAtClose = c.client.m_pendingSends.size(); };
    c.peer.ClosePeer();
    ASSERT_TRUE(c.Pump([&] { return c.rec.closes.load() == 1; }));
    EXPECT_GT(pendingAtClose, 0u);
    EXPECT_TRUE(c.client.m_pendingSends.empty());
    EXPECT_EQ(big->RefCount(), 1);
    EXPECT_EQ(c.client.m_client->QueuedBytes(), 0u);
}

// ---------------------------------------------------------------- the socket layer

namespace {
struct EventLog : ITPListener {
    TPTCPClient* client = nullptr;
    int receives = 0, closes = 0;
    std::vector<int> connects;
    bool closeOnReceive = false;
    int OnSendComplete(int, int, uint32_t, int) override { return 0; }
    int OnReceive(int, int, const uint8_t*, int) override {
        ++receives;
        if (closeOnReceive) client->Close();
        return 0;
    }
    int OnClose(int, int) override { return ++closes; }
    int OnEvent(int a, int b, int, int) override {
        if (a == TP_EVENT_CONNECT) connects.push_back(b);
        return 0;
    }
};
}  // namespace

// A started connect is under way until a Heartbeat sees its end and reports it once:
// connected (sends accepted from then on) or refused (closed).
TEST(TPTCPClient, ConnectOutcomeComesFromHeartbeat) {
    LoopbackPeer peer;
    LoopbackPeer closed;
    const int refusedPort = closed.Port();
    closed.StopListening();
    struct Case {
        int port;
        int result;
    } cases[] = {{peer.Port(), TP_OK}, {refusedPort, TP_ERR_REFUSED}};
    for (const Case& c : cases) {
        EventLog events;
        TPTCPClient client(&events, 1);
        ASSERT_EQ(client.StartConnect("127.0.0.1", c.port), TP_OK);
        EXPECT_TRUE(events.connects.empty()) << "reported from inside StartConnect";
        EXPECT_TRUE(client.IsConnecting());
        EXPECT_FALSE(client.IsOpen());
        const uint8_t b = 0;
        EXPECT_EQ(client.Send(1, &b, 1), TP_ERR_NOT_OPEN);
        ASSERT_TRUE(PumpUntil([&] { client.Heartbeat(); }, [&] { return !events.connects.empty(); }));
        for (int i = 0; i < 3; ++i) client.Heartbeat();
        EXPECT_EQ(events.connects, std::vector<int>{c.result}) << c.port;
        EXPECT_FALSE(client.IsConnecting());
        EXPECT_EQ(client.IsOpen(), c.result == TP_OK);
        EXPECT_EQ(client.Send(1, &b, 1), c.result == TP_OK ? TP_OK : TP_ERR_NOT_OPEN);
        EXPECT_EQ(events.closes, 0);
    }
}

// A callback may close the client: no further callback of that poll arrives.
TEST(TPTCPClient, CloseFromInsideCallback) {
    EventLog closer;
    closer.closeOnReceive = true;
    LoopbackPeer peer;
    TPTCPClient client(&closer, 1);
    closer.client = &client;
    ASSERT_EQ(client.StartConnect("127.0.0.1", peer.Port()), 0);
    ASSERT_TRUE(PumpUntil([&] { client.Heartbeat(); }, [&] { return client.IsOpen(); }));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.SendAll(std::string(1000, 'a')));
    peer.ClosePeer();
    ASSERT_TRUE(PumpUntil([&] { client.Heartbeat(); }, [&] { return closer.receives > 0; }));
    EXPECT_EQ(closer.receives, 1);
    EXPECT_EQ(closer.closes, 0);
    EXPECT_FALSE(client.IsOpen());
}

TEST(TPTCPClient, BadArguments) {
    EventLog null;
    TPTCPClient client(&null, 1);
    EXPECT_EQ(client.StartConnect(nullptr, 80), TP_ERR_ARG);
    EXPECT_EQ(client.StartConnect("localhost", 80), TP_ERR_ARG);  // dotted address text only
    EXPECT_EQ(client.StartConnect("127.0.0.1", -1), TP_ERR_ARG);
    EXPECT_EQ(client.StartConnect("127.0.0.1", 65536), TP_ERR_ARG);
    EXPECT_FALSE(client.IsConnecting());
    const uint8_t b = 0;
    EXPECT_EQ(client.Send(1, &b, 1), TP_ERR_NOT_OPEN);
    EXPECT_EQ(client.Heartbeat(), TP_ERR_NOT_OPEN);
    client.Close();  // harmless when not open
    EXPECT_TRUE(null.connects.empty());
}

// The client on a real task thread: arriving bytes wake the thread (no fixed tick), the
// close is delivered there, and an idle connection costs no loop passes.
TEST(NginxTcpClientOnTaskThread, SocketWakesTheLoop) {
    LoopbackPeer peer;
    ClientLoop t;
    ASSERT_TRUE(t.started);
    ASSERT_EQ(t.Connect({"127.0.0.1"}, peer.Port()), 0);
    ASSERT_TRUE(t.WaitOutcomes(1));
    ASSERT_EQ(t.rec.Outcomes(), std::vector<int>{0});
    ASSERT_TRUE(peer.Accept());

    const std::string p = RawPacket(1, R"({"cmd":"callout"})", kUuidA, kUuidB);
    ASSERT_TRUE(peer.SendAll(p + p + p));
    ASSERT_TRUE(WaitFor([&] { return t.rec.Count() == 3; }));

    // Idle and connected: the loop sleeps (a spinning loop would make millions of passes).
    const long before = t.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(t.passes.load() - before, 50);

    peer.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return t.rec.closes.load() == 1; }));
    const long afterClose = t.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(t.passes.load() - afterClose, 50);
}
