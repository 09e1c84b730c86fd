// CNginxTcpClient and TPTCPClient against a loopback peer: connecting over a domain list
// (with its exact log lines), sends and their completion, receiving, the close rules,
// and the bounds on what a peer can make us hold.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "durezoviz/TaskTimerThread.h"
#include "framework/Task.h"
#include "protocol/DialPackets.h"
#include "protocol/NginxTcpClient.h"
#include "protocol_test_util.h"

using namespace DuRezoviz;
using prototest::kUuidA;
using prototest::kUuidB;
using prototest::LogCapture;
using prototest::LoopbackPeer;
using prototest::PumpUntil;
using prototest::RawHeader;
using prototest::RawPacket;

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
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return packets.size();
    }
    std::mutex m;
    std::vector<int> links;
    std::vector<DialPacketPtr> packets;
    std::atomic<int> closes{0};
    std::function<void()> onClose;
};

std::string Wire(const DialPacketPtr& p) {
    return std::string(reinterpret_cast<const char*>(p->GetWireData()), p->GetWireSize());
}

DialPacketPtr Heartbeat() {
    DialPacketPtr p(new CQvDialPacketHeartbeat(kUuidA));
    p->Encode();
    return p;
}

// A client connected to a fresh loopback peer.
struct Connected {
    Recorder rec;
    LoopbackPeer peer;
    CNginxTcpClient client{&rec};
    bool ok = false;
    Connected() {
        client.m_domains = {"127.0.0.1"};
        client.m_port = peer.Port();
        ok = client.Connect() == 0 && peer.Accept();
    }
    bool Pump(const std::function<bool()>& pred, int ms = 5000) {
        return PumpUntil([this] { client.m_client->Heartbeat(); }, pred, ms);
    }
};

const std::string kTag = "[CNginxTcpClient] ";

}  // namespace

TEST(NginxTcpClientConnect, EmptyDomainListFailsSilently) {
    LogCapture log;
    Recorder rec;
    CNginxTcpClient client(&rec);
    client.m_port = 9;
    EXPECT_EQ(client.Connect(), -1);
    EXPECT_TRUE(log.Lines(kTag).empty());
    EXPECT_FALSE(client.m_client->IsOpen());
}

// An unresolvable domain is skipped without a line; a refused address gets its error
// line; the next address that accepts gets the success line and is remembered.
TEST(NginxTcpClientConnect, DomainListInOrder) {
    LogCapture log;
    LoopbackPeer peer;
    Recorder rec;
    CNginxTcpClient client(&rec);
    client.m_domains = {"nosuchhost.invalid", "127.0.0.2", "127.0.0.1", "127.0.0.3"};
    client.m_port = peer.Port();
    ASSERT_EQ(client.Connect(), 0);
    EXPECT_EQ(client.m_domain, "127.0.0.1");
    EXPECT_EQ(client.m_ip, "127.0.0.1");
    EXPECT_TRUE(client.m_client->IsOpen());
    const std::string port = std::to_string(peer.Port());
    const auto lines = log.Lines(kTag);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, CQvLogger::LevelError);
    EXPECT_EQ(lines[0].text, kTag + "连接域名 127.0.0.2 ip = 127.0.0.2 port = " + port + "失败, connect return -3");
    EXPECT_EQ(lines[1].level, CQvLogger::LevelInfo);
    EXPECT_EQ(lines[1].text, kTag + "连接域名 127.0.0.1 ip = 127.0.0.1 port = " + port + "成功");
}

TEST(NginxTcpClientConnect, HostNameResolves) {
    LoopbackPeer peer;
    Recorder rec;
    CNginxTcpClient client(&rec);
    client.m_domains = {"localhost"};
    client.m_port = peer.Port();
    ASSERT_EQ(client.Connect(), 0);
    EXPECT_EQ(client.m_domain, "localhost");
    EXPECT_EQ(client.m_ip, "127.0.0.1");
}

TEST(NginxTcpClientConnect, FailuresAreLoggedPerAddress) {
    LoopbackPeer closed;
    const int refusedPort = closed.Port();
    closed.StopListening();
    struct Case {
        int port;
        std::string line;
    } cases[] = {
        {refusedPort, "连接域名 127.0.0.1 ip = 127.0.0.1 port = " + std::to_string(refusedPort) + "失败, connect return -3"},
        {0, "连接域名 127.0.0.1 ip = 127.0.0.1 port = 0失败, connect return -1"},
        {70000, "连接域名 127.0.0.1 ip = 127.0.0.1 port = 70000失败, connect return -1"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Recorder rec;
        CNginxTcpClient client(&rec);
        client.m_domains = {"127.0.0.1"};
        client.m_port = c.port;
        EXPECT_EQ(client.Connect(), -1);
        const auto lines = log.Lines(kTag);
        ASSERT_EQ(lines.size(), 1u) << c.port;
        EXPECT_EQ(lines[0].level, CQvLogger::LevelError);
        EXPECT_EQ(lines[0].text, kTag + c.line);
    }
}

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
    // The first peer got the heartbeat and then the end of the stream.
    EXPECT_EQ(c.peer.Receive(200, 2000), Wire(hb));
    EXPECT_EQ(c.rec.closes.load(), 0);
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
    EXPECT_EQ(lines[0].text, kTag + "异步发送数据包失败, Send返回 -6");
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
    EXPECT_EQ(log.Lines(kTag + "异步发送数据包失败, Send返回 -7").size(), 1u);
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

// A callback may close the client: no further callback of that poll arrives.
TEST(TPTCPClient, CloseFromInsideCallback) {
    struct Closer : ITPListener {
        TPTCPClient* client = nullptr;
        int receives = 0, closes = 0;
        int OnSendComplete(int, int, uint32_t, int) override { return 0; }
        int OnReceive(int, int, const uint8_t*, int) override {
            ++receives;
            client->Close();
            return 0;
        }
        int OnClose(int, int) override { return ++closes; }
        int OnEvent(int, int, int, int) override { return 0; }
    } closer;
    LoopbackPeer peer;
    TPTCPClient client(&closer, 1);
    closer.client = &client;
    ITPObject::SetSelectTimeout(3, 0);
    ASSERT_EQ(client.Connect("127.0.0.1", peer.Port()), 0);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.SendAll(std::string(1000, 'a')));
    peer.ClosePeer();
    ASSERT_TRUE(PumpUntil([&] { client.Heartbeat(); }, [&] { return closer.receives > 0; }));
    EXPECT_EQ(closer.receives, 1);
    EXPECT_EQ(closer.closes, 0);
    EXPECT_FALSE(client.IsOpen());
    ITPObject::SetSelectTimeout(0, 0);
}

TEST(TPTCPClient, BadArguments) {
    struct Null : ITPListener {
        int OnSendComplete(int, int, uint32_t, int) override { return 0; }
        int OnReceive(int, int, const uint8_t*, int) override { return 0; }
        int OnClose(int, int) override { return 0; }
        int OnEvent(int, int, int, int) override { return 0; }
    } null;
    TPTCPClient client(&null, 1);
    EXPECT_EQ(client.Connect(nullptr, 80), TP_ERR_ARG);
    EXPECT_EQ(client.Connect("localhost", 80), TP_ERR_ARG);  // dotted address text only
    EXPECT_EQ(client.Connect("127.0.0.1", -1), TP_ERR_ARG);
    const uint8_t b = 0;
    EXPECT_EQ(client.Send(1, &b, 1), TP_ERR_NOT_OPEN);
    EXPECT_EQ(client.Heartbeat(), TP_ERR_NOT_OPEN);
    client.Close();  // harmless when not open
}

// A listener whose backlog is full drops our SYN: the attempt ends at the select time-out.
TEST(TPTCPClient, ConnectTimesOut) {
    struct Null : ITPListener {
        int OnSendComplete(int, int, uint32_t, int) override { return 0; }
        int OnReceive(int, int, const uint8_t*, int) override { return 0; }
        int OnClose(int, int) override { return 0; }
        int OnEvent(int, int, int, int) override { return 0; }
    } null;
    LoopbackPeer peer(0);
    std::vector<std::unique_ptr<TPTCPClient>> clients;
    ITPObject::SetSelectTimeout(0, 300000);
    int result = 0;
    for (int i = 0; i < 8 && result == 0; ++i) {
        clients.emplace_back(new TPTCPClient(&null, 1));
        result = clients.back()->Connect("127.0.0.1", peer.Port());
    }
    ITPObject::SetSelectTimeout(0, 0);
    if (result == 0) {
        GTEST_SKIP() << "this network stack accepts beyond the backlog";
    }
    EXPECT_EQ(result, TP_ERR_TIMEOUT);
}

// The dial-server connect under its 3-second time-out: a silent address gets the error
// line with the time-out result, and the time-out is back at zero afterwards.
TEST(NginxTcpClientConnect, TimedOutAttemptIsLogged) {
    struct Null : ITPListener {
        int OnSendComplete(int, int, uint32_t, int) override { return 0; }
        int OnReceive(int, int, const uint8_t*, int) override { return 0; }
        int OnClose(int, int) override { return 0; }
        int OnEvent(int, int, int, int) override { return 0; }
    } null;
    LoopbackPeer peer(0);
    // Fill the backlog so that further SYNs are dropped.
    std::vector<std::unique_ptr<TPTCPClient>> fillers;
    ITPObject::SetSelectTimeout(0, 300000);
    int result = 0;
    for (int i = 0; i < 8 && result == 0; ++i) {
        fillers.emplace_back(new TPTCPClient(&null, 1));
        result = fillers.back()->Connect("127.0.0.1", peer.Port());
    }
    ITPObject::SetSelectTimeout(0, 0);
    if (result != TP_ERR_TIMEOUT) {
        GTEST_SKIP() << "this network stack accepts beyond the backlog";
    }
    LogCapture log;
    Recorder rec;
    CNginxTcpClient client(&rec);
    client.m_domains = {"127.0.0.1"};
    client.m_port = peer.Port();
    EXPECT_EQ(client.Connect(), -1);
    const auto lines = log.Lines(kTag);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, kTag + "连接域名 127.0.0.1 ip = 127.0.0.1 port = " + std::to_string(peer.Port()) +
                                 "失败, connect return -4");
    // With the time-out back at zero, a direct attempt against the same silent peer
    // returns at once instead of waiting.
    TPTCPClient probe(&null, 1);
    EXPECT_EQ(probe.Connect("127.0.0.1", peer.Port()), TP_ERR_TIMEOUT);
}

// The client on a real task thread: arriving bytes wake the thread (no fixed tick), the
// close is delivered there, and an idle connection costs no loop passes.
namespace {
class ConnectTask : public CQvTaskEx {
public:
    ConnectTask() : CQvTaskEx(1) {}
};
class DialThread : public CQvTaskTimerThread {
public:
    explicit DialThread(int port) : CQvTaskTimerThread("Thread", 1024), client(&rec) {
        client.m_domains = {"127.0.0.1"};
        client.m_port = port;
    }
    ~DialThread() override {
        terminate();
        join();
    }
    bool processTask(SmartPtr<CQvTaskEx> task) override {
        if (task && task->m_type == 1) {
            client.m_client->SetWatcher(this);
            connectResult = client.Connect();
        }
        return true;
    }
    void beforeProcessTask() override {
        ++passes;
        if (client.m_client->IsOpen()) client.m_client->Heartbeat();
    }
    Recorder rec;
    CNginxTcpClient client;
    std::atomic<int> connectResult{1};
    std::atomic<long> passes{0};
};

bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    return PumpUntil([] {}, pred, ms);
}
}  // namespace

TEST(NginxTcpClientOnTaskThread, SocketWakesTheLoop) {
    LoopbackPeer peer;
    DialThread t(peer.Port());
    ASSERT_EQ(t.start(0), 0);
    t.add_task(SmartPtr<CQvTask>(new ConnectTask()));
    ASSERT_TRUE(WaitFor([&] { return t.connectResult.load() != 1; }));
    ASSERT_EQ(t.connectResult.load(), 0);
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
