// The test support library itself (tests/support): every other test trusts its answers,
// so a control client that calls a failed command a success, a capture that counts wrong
// or a temporary folder that outlives its test would hide faults everywhere.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "durezoviz/Logger.h"
#include "support/LogCapture.h"
#include "support/Net.h"
#include "support/SimControl.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using dctest::LogCapture;
using dctest::SimControl;
using DuRezoviz::CQvLogger;

namespace {

// A scripted control port on loopback: for every command line it receives it sends the
// chunks the script returns (20 ms apart); no chunks closes the connection. One connection
// at a time; it stops with the object, which cuts the connection first. Its reads and
// sends are bounded (a client that neither writes nor reads for a minute is dropped).
class FakeControlPort {
public:
    using Script = std::function<std::vector<std::string>(const std::string& line)>;

    explicit FakeControlPort(Script script) : m_script(std::move(script)) {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 4);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeControlPort() {
        m_stop = true;
        m_conn.Cut();
        m_thread.join();
        dctest::CloseSock(m_listen);
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections; }

private:
    void Run() {
        while (!m_stop) {
            dctest::Sock c = dctest::AcceptWithin(m_listen, 20, &m_stop);
            if (c == dctest::kNoSock) continue;
            ++m_connections;
            m_conn.Set(c);
            Serve(c);
            m_conn.Clear();
            dctest::CloseSock(c);
        }
    }
    void Serve(dctest::Sock c) {
        std::string buf;
        while (!m_stop) {
            char chunk[4096];
            const int n = dctest::RecvSome(c, chunk, sizeof chunk, dctest::DeadlineIn(60000), &m_stop);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                const std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                const std::vector<std::string> chunks = m_script(line);
                if (chunks.empty()) return;
                for (size_t i = 0; i < chunks.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (!dctest::SendAll(c, chunks[i], 5000, &m_stop)) return;
                }
            }
        }
    }

    dctest::SocketInit m_net;
    Script m_script;
    dctest::Sock m_listen = dctest::kNoSock;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    dctest::ConnSlot m_conn;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// What a reply line means to the client: the tests of every module build on these answers.
TEST(SupportSimControl, RepliesAreReadAsJson) {
    struct Case {
        const char* reply;
        bool ok;
        const char* ref;  // the "ref" member as a string
        long long next;   // the "next" member as an integer, -1 when absent or not one
    } const cases[] = {
        {R"({"ok": true, "ref": "i1", "next": 7})", true, "i1", 7},
        {R"({"ok":true,"ref":"a \"quoted\" \u4e2d"})", true, "a \"quoted\" \xe4\xb8\xad", -1},
        {R"({"ok": false, "error": "no client connected", "ref": "i1"})", false, "i1", -1},
        {R"({"ok": "true", "next": "7"})", false, "", -1},     // "ok" must be the JSON true
        {R"({"ok": false, "detail": {"ok": true, "ref": "x"}})", false, "", -1},  // only the top level counts
        {R"({"ok":true,"ref":"compact"})", true, "compact", -1},
        {R"({"ok": true, "ref": 5, "next": 1.5})", true, "", -1},
        {R"([{"ok": true}])", false, "", -1},
        {R"({"ok": true)", false, "", -1},
        {"", false, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(SimControl::Ok(std::string(c.reply)), c.ok);
        EXPECT_EQ(SimControl::Str(std::string(c.reply), "ref"), c.ref);
        const rapidjson::Document d = SimControl::Parse(c.reply);
        EXPECT_EQ(SimControl::Ok(d), c.ok);
        EXPECT_EQ(SimControl::Int(d, "next"), c.next);
        EXPECT_TRUE(d.IsObject());  // a failure is an object too, with "ok": false
    }
}

TEST(SupportSimControl, OneConnectionCarriesCommandsAndRepliesSplitAcrossWrites) {
    FakeControlPort port([](const std::string& line) -> std::vector<std::string> {
        if (line == "split") return {"{\"ok\": tr", "ue, \"ref\": \"o", "7\"}\n"};
        return {"{\"ok\": true, \"echo\": \"" + line + "\"}\n"};
    });
    SimControl sim(port.Port());
    ASSERT_TRUE(sim.Connected());
    EXPECT_EQ(sim.Cmd("status"), R"({"ok": true, "echo": "status"})");
    rapidjson::Document split = sim.Must("split");
    EXPECT_EQ(SimControl::Str(split, "ref"), "o7");
    EXPECT_EQ(SimControl::Str(sim.Call("wait cmd=login"), "echo"), "wait cmd=login");
    EXPECT_EQ(port.Connections(), 1);
}

// Commands from several threads (the voice SDK's handlers beside the test thread) each get
// their own reply.
TEST(SupportSimControl, ConcurrentCommandsGetTheirOwnReplies) {
    FakeControlPort port([](const std::string& line) -> std::vector<std::string> {
        return {"{\"ok\": true, ", "\"echo\": \"" + line + "\"}\n"};
    });
    SimControl sim(port.Port());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string cmd = "c" + std::to_string(t) + "-" + std::to_string(i);
                if (SimControl::Str(sim.Call(cmd), "echo") != cmd) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// No reply, a broken connection or no simulator at all: a failed command (never a hang),
// and the next command starts on a new connection.
TEST(SupportSimControl, FailuresAreFailedCommandsAndTheNextOneReconnects) {
    FakeControlPort port([](const std::string& line) -> std::vector<std::string> {
        if (line == "hang up") return {};
        if (line == "stay silent") return {""};
        return {"{\"ok\": true}\n"};
    });
    SimControl sim(port.Port(), 300);
    EXPECT_EQ(sim.Cmd("hang up"), "");
    EXPECT_TRUE(sim.Cmd("ping").find("\"ok\": true") != std::string::npos);
    const rapidjson::Document silent = sim.Call("stay silent");
    EXPECT_FALSE(SimControl::Ok(silent));
    EXPECT_FALSE(SimControl::Str(silent, "error").empty());
    EXPECT_TRUE(SimControl::Ok(sim.Call("ping")));
    EXPECT_EQ(port.Connections(), 3);

    SimControl nobody(dctest::ClosedPort(), 300);
    EXPECT_FALSE(nobody.Connected());
    EXPECT_EQ(nobody.Cmd("ping"), "");
    EXPECT_FALSE(SimControl::Ok(nobody.Call("ping")));
}

TEST(SupportSimControl, MustFailsTheTestOnAFailedCommand) {
    FakeControlPort port([](const std::string&) -> std::vector<std::string> {
        return {"{\"ok\": false, \"error\": \"no client connected\"}\n"};
    });
    SimControl sim(port.Port());
    EXPECT_NONFATAL_FAILURE(sim.Must("send {}"), "no client connected");
}

TEST(SupportClosedPort, ConnectsAreRefused) {
    dctest::SocketInit net;
    const int port = dctest::ClosedPort();
    ASSERT_GT(port, 0);
    dctest::Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    dctest::CloseSock(s);
}

// The bounded socket calls the test servers are built on end without the peer's help: a
// peer that never reads or never writes costs a failed call at the deadline or on stop,
// cutting a connection ends a wait on it, and a closed peer is told apart from silence.
TEST(SupportNet, BoundedCallsEndWithoutThePeer) {
    using namespace dctest;
    using Clock = std::chrono::steady_clock;
    SocketInit net;
    Sock listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    EXPECT_EQ(ConnectLoopback(ClosedPort(), 2000), kNoSock);

    Sock client = ConnectLoopback(port, 5000);
    Sock server = AcceptWithin(listener, 5000);
    ASSERT_NE(client, kNoSock);
    ASSERT_NE(server, kNoSock);
    char buf[16];
    EXPECT_EQ(RecvSome(server, buf, sizeof buf, DeadlineIn(50)), -1) << "nothing was sent";

    // The server never reads: the buffers fill, then the send gives up.
    const std::string big(64u << 20, 'x');
    const auto start = Clock::now();
    EXPECT_FALSE(SendAll(client, big, 300));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_FALSE(SendAll(client, big, 60000, &stop));
    stopper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the stop flag ended the second send";

    // A wait on a connection that is cut from another thread ends.
    Sock quiet = ConnectLoopback(port, 5000);
    Sock quietServer = AcceptWithin(listener, 5000);
    ASSERT_NE(quietServer, kNoSock);
    ConnSlot slot;
    slot.Set(quietServer);
    std::thread cutter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slot.Cut();
    });
    const auto cutStart = Clock::now();
    EXPECT_LE(RecvSome(quietServer, buf, sizeof buf, DeadlineIn(60000)), 0);
    cutter.join();
    EXPECT_LT(Clock::now() - cutStart, std::chrono::seconds(30)) << "the cut ended the read";
    slot.Clear();
    CloseSock(quietServer);
    CloseSock(quiet);

    // Bytes, then the end of the stream once the peer closed.
    Sock talker = ConnectLoopback(port, 5000);
    Sock hearer = AcceptWithin(listener, 5000);
    ASSERT_NE(hearer, kNoSock);
    EXPECT_TRUE(SendAll(talker, "hi", 2000));
    CloseSock(talker);
    EXPECT_EQ(RecvSome(hearer, buf, sizeof buf, DeadlineIn(5000)), 2);
    EXPECT_EQ(RecvSome(hearer, buf, sizeof buf, DeadlineIn(5000)), 0);
    CloseSock(hearer);
    CloseSock(client);
    CloseSock(server);
    CloseSock(listener);
}

TEST(SupportLogCapture, SeesLinesWrittenWhileItLivesWithTheirLevel) {
    CQvLogger::Info("[SupportTest] before the capture");
    std::vector<LogCapture::Line> lines;
    {
        LogCapture log;
        CQvLogger::Info("[SupportTest] 第一行 info");
        CQvLogger::Error("[SupportTest] second, an error");
        CQvLogger::Info("other [SupportTest] not at the start");
        lines = log.Lines("[SupportTest]");
        EXPECT_EQ(log.With("[SupportTest]").size(), 3u);
        EXPECT_EQ(log.Count("[SupportTest]"), 3u);
        EXPECT_TRUE(log.Has("second"));
        EXPECT_TRUE(log.HasExact("[SupportTest] second, an error"));
        EXPECT_FALSE(log.HasExact("[SupportTest] second"));
        EXPECT_FALSE(log.Has("before the capture"));
        EXPECT_NE(log.Dump().find("E:[SupportTest] second, an error\n"), std::string::npos) << log.Dump();
        log.Clear();
        EXPECT_FALSE(log.Has("[SupportTest]"));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "[SupportTest] 第一行 info");
    EXPECT_FALSE(lines[0].IsError());
    EXPECT_EQ(lines[1].Tagged(), "E:[SupportTest] second, an error");
    CQvLogger::Info("[SupportTest] after the capture");  // no observer left to call
}

// WaitFor counts lines containing the text: it returns once the count is reached, on
// whichever thread the lines are written, and gives up after its limit.
TEST(SupportLogCapture, WaitForCountsMatchingLines) {
    LogCapture log;
    std::thread writer([] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            CQvLogger::Info("[SupportTest] tick " + std::to_string(i));
        }
    });
    EXPECT_TRUE(log.WaitFor("[SupportTest] tick", 3));
    writer.join();
    EXPECT_EQ(log.Count("[SupportTest] tick"), 3u);
    EXPECT_FALSE(log.WaitFor("[SupportTest] tick", 4, 100));
    EXPECT_TRUE(log.WaitFor("tick 1", 1, 0));
}

TEST(SupportWait, TheLastCheckAfterTheDeadlineDecides) {
    int calls = 0;
    EXPECT_TRUE(dctest::WaitUntil([&] { return ++calls >= 3; }, 1000, 1));
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_FALSE(dctest::WaitUntil([&] { return ++calls < 0; }, 30, 5));
    EXPECT_GE(calls, 2);  // the first check and the one after the deadline at least
    calls = 0;
    EXPECT_TRUE(dctest::WaitUntil([&] { return ++calls == 2; }, 0, 1));  // no time, one more look
}

TEST(SupportTempDir, OwnFolderWithFilesIsRemovedWithIt) {
    std::filesystem::path kept;
    {
        dctest::TempDir a("support");
        dctest::TempDir b("support");
        ASSERT_TRUE(std::filesystem::is_directory(a.Path()));
        EXPECT_NE(a.Path(), b.Path());
        EXPECT_EQ(a.PathOf(), a.Path().string());
        const std::string bytes("line\r\n\0tail", 11);
        const std::string file = a.Write("sub/deeper/f.bin", bytes);
        EXPECT_EQ(file, a.PathOf("sub/deeper/f.bin"));
        EXPECT_EQ(a.Read("sub/deeper/f.bin"), bytes);
        EXPECT_EQ(a.Write("sub/deeper/f.bin", "short"), file);
        EXPECT_EQ(a.Read("sub/deeper/f.bin"), "short");  // replaced, not appended
        a.Remove("sub/deeper/f.bin");
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(a.Read("sub/deeper/f.bin"), "");
        a.Write("sub/again.txt", "x");
        kept = a.Path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
