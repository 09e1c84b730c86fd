#pragma once
// Test support for the dial module tests: a fake voice line, a queue barrier and a fixture
// that runs one CNginxCommModule per test against the login service and dial server
// simulators (tests/with_sims.py). The simulators' control ports, the log capture and the
// waits are the shared ones of tests/support.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/DCConfig.h"
#include "durezoviz/HttpClient.h"
#include "durezoviz/Logger.h"
#include "durezoviz/TcpClient.h"
#include "framework/Singleton.h"
#include "nginxcomm/NginxCommModule.h"
#include "task_thread_test_util.h"
#include "contracts/VoiceLine.h"
#include "support/LogCapture.h"
#include "support/SimControl.h"
#include "support/Wait.h"

namespace dialtest {

using DuRezoviz::CQvLogger;
using DuRezoviz::Singleton;
using dctest::Env;
using dctest::LogCapture;
using dctest::SimControl;
using dctest::WaitUntil;

// ---------------------------------------------------------------------------------------
// A packet the dial server simulator received from the client.
struct DialRecord {
    int index = -1;
    int conn = 0;
    int direction = 0;
    int bodyKind = 0;
    std::string cmd;
    std::string body;
    std::string packetId;
    std::string loginUuid;
    std::string status;
};

inline DialRecord ToRecord(const rapidjson::Value& r) {
    DialRecord d;
    d.index = static_cast<int>(SimControl::Int(r, "index", -1));
    d.conn = static_cast<int>(SimControl::Int(r, "conn", 0));
    d.direction = static_cast<int>(SimControl::Int(r, "direction", 0));
    d.bodyKind = static_cast<int>(SimControl::Int(r, "body_kind", 0));
    d.cmd = SimControl::Str(r, "cmd");
    d.body = SimControl::Str(r, "body");
    d.packetId = SimControl::Str(r, "packet_id");
    d.loginUuid = SimControl::Str(r, "login_uuid");
    d.status = SimControl::Str(r, "status");
    return d;
}

// ---------------------------------------------------------------------------------------
// Stands in for the voice module: records every call, has a settable line state, and
// answers like the real one (login success → PostRCSConnectSuccess; logout → one
// NotifyRCSExit from another thread, as the SDK's status notification would, or at once,
// before Logout returns: a voice line quicker than the dial module's wait).
class FakeVoiceLine : public IVoiceLine {
public:
    ~FakeVoiceLine() override { JoinNotifier(); }

    void Login(const std::string& account, const std::string& password, const std::string& display) override {
        Record("Login " + account + " " + password + " " + display);
        if (autoConnect && sink) sink->PostRCSConnectSuccess();
    }
    void Logout() override {
        Record("Logout");
        if (!notifyExit || !sink) return;
        if (exitAtOnce) {
            sink->NotifyRCSExit();
            return;
        }
        JoinNotifier();
        m_notifier = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sink->NotifyRCSExit();
        });
    }
    void Callout(const std::string& caller, const std::string& callee, double price, double money) override {
        Record("Callout " + caller + " " + callee + " " + Num(price) + " " + Num(money));
    }
    void SendDtmf(const std::string& sessionId, const std::string& number) override {
        Record("SendDtmf " + sessionId + " " + number);
    }
    void CallInAccept(const std::string& caller, double price, double money) override {
        Record("CallInAccept " + caller + " " + Num(price) + " " + Num(money));
    }
    void CallOff(const std::string& number) override { Record("CallOff " + number); }
    LineState GetLineState() override { return lineState.load(); }
    std::string GetPeerNumber() override {
        std::lock_guard<std::mutex> g(m_mutex);
        return peer;
    }
    std::string GetDisplay() override {
        std::lock_guard<std::mutex> g(m_mutex);
        return display;
    }
    LineSnapshot GetLineSnapshot() override {
        std::lock_guard<std::mutex> g(m_mutex);
        return LineSnapshot{lineState.load(), display, peer};
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.clear();
    }
    size_t CountCalls(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& c : Calls()) n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    void SetNumbers(const std::string& peerNumber, const std::string& displayNumber) {
        std::lock_guard<std::mutex> g(m_mutex);
        peer = peerNumber;
        display = displayNumber;
    }
    void JoinNotifier() {
        if (m_notifier.joinable()) m_notifier.join();
    }

    IDialSink* sink = nullptr;
    std::atomic<LineState> lineState{LineState::LINE_IDLE};
    bool autoConnect = true;
    bool notifyExit = true;
    bool exitAtOnce = false;

private:
    static std::string Num(double v) {
        char b[64];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.push_back(s);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::string peer = "13900000009";
    std::string display = "02100000001";
    std::thread m_notifier;
};

// ---------------------------------------------------------------------------------------
// Round trip through the module thread: true once every task posted before has run.
inline bool DrainQueue(CNginxCommModule* m, int timeoutMs = 8000) {
    return tttest::RunOnThreadAndWait(*m, [] {}, std::chrono::milliseconds(timeoutMs));
}

// ---------------------------------------------------------------------------------------
// Process-wide start-up the main module normally does (network layer, URL client).
class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        DuRezoviz::ITPObject::Startup();
        DuRezoviz::CURLClient::Initialize();
    }
    void TearDown() override {
        DuRezoviz::CURLClient::CleanUp();
        DuRezoviz::ITPObject::Cleanup();
    }
};

// The accounts of the login simulator's default table.
constexpr const char* kCallId = "agent1";
constexpr const char* kSecret = "secret1";
constexpr const char* kId6d = "600001";
constexpr const char* kCompany = "c100";

// One CNginxCommModule per test, against the login and dial simulators, with 1-second
// intervals. No configuration file: the CDCConfig instance is filled directly.
class DialModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string loginPort = Env("DC_SIM_LOGIN_PORT");
        std::string dialPort = Env("DC_SIM_DIAL_PORT");
        if (loginPort.empty() || dialPort.empty()) GTEST_SKIP() << "needs the login and dial simulators";
        login.reset(new SimControl(std::atoi(Env("DC_SIM_LOGIN_CONTROL").c_str())));
        dial.reset(new SimControl(std::atoi(Env("DC_SIM_DIAL_CONTROL").c_str())));
        login->Must("clear");
        login->Must("mode normal");
        login->Must("up");
        dial->Must("up");
        dial->Must("silent off");
        dial->Must("refuse-logins off");
        dial->Must("answer-all on");
        dial->Must("ack-status ok");
        dial->Must("drop");
        dial->Must("clear");

        DuRezoviz::CDCConfig* c = Singleton<DuRezoviz::CDCConfig>::Instance();
        loginUrl = "http://127.0.0.1:" + loginPort +
                   "/index.php?module=interface&controller=soft&action=getims";
        c->m_loginUrl = loginUrl;
        c->m_businessDomains = {"127.0.0.1"};
        c->m_businessPort = std::atoi(dialPort.c_str());
        c->m_ncLoginInterval = 1;
        c->m_ncHeartbeatInterval = 1;
        c->m_ncTcpConnectInterval = 1;
        c->m_rcsLoginInterval = 1;

        module = Singleton<CNginxCommModule>::Instance();
        voice.sink = module;
        module->SetVoiceLine(&voice);
        ASSERT_TRUE(module->Initialize());
    }

    void TearDown() override {
        voice.JoinNotifier();  // no call into the module once it is being destroyed
        if (module) {
            module->Uninitialize();
            module->join();
            Singleton<CNginxCommModule>::DestroyInstance();
            module = nullptr;
        }
        voice.JoinNotifier();
        if (HasFailure()) std::cerr << "---- log of the failed test ----\n" << log.Dump();
    }

    // The n-th (1-based) record from index `since` on matching the filters, or index -1.
    DialRecord WaitDial(const std::string& filters, int n = 1, int since = 0, double timeout = 8) {
        rapidjson::Document d = dial->Call("wait timeout=" + std::to_string(timeout) + " since=" +
                                           std::to_string(since) + " n=" + std::to_string(n) + " " + filters);
        if (!SimControl::Ok(d) || !d.HasMember("record")) return DialRecord();
        return ToRecord(d["record"]);
    }
    std::vector<DialRecord> DialRecords(int since = 0) {
        rapidjson::Document d = dial->Call("records since=" + std::to_string(since));
        std::vector<DialRecord> out;
        if (SimControl::Ok(d) && d.HasMember("records") && d["records"].IsArray())
            for (const auto& r : d["records"].GetArray()) out.push_back(ToRecord(r));
        return out;
    }
    // Sends a server request; returns its PacketID.
    std::string SendCommand(const std::string& body, const std::string& options = "") {
        rapidjson::Document d = dial->Must("send " + options + (options.empty() ? "" : " ") + body);
        return d.HasMember("packet_id") && d["packet_id"].IsString() ? d["packet_id"].GetString() : "";
    }
    // Sends a server request and waits until it has been handled by the module.
    DialRecord Command(const std::string& body, const std::string& options = "") {
        std::string id = SendCommand(body, options);
        DialRecord ack = WaitDial("direction=2 packet_id=" + id);
        EXPECT_EQ(ack.packetId, id) << "no acknowledgement for " << body;
        EXPECT_TRUE(DrainQueue(module));
        return ack;
    }
    std::vector<DialRecord> DialRecordsWithCmd(const std::string& cmd, int since = 0) {
        std::vector<DialRecord> out;
        for (const DialRecord& r : DialRecords(since))
            if (r.cmd == cmd) out.push_back(r);
        return out;
    }
    size_t LoginRequests(int since = 0) {
        rapidjson::Document d = login->Call("records since=" + std::to_string(since));
        return SimControl::Ok(d) && d.HasMember("records") && d["records"].IsArray() ? d["records"].Size() : 0;
    }

    // Idle → logged in over HTTP → voice online (fake) → connected, login answered.
    void LoginAndConnect() {
        module->PostLogin(kCallId, kSecret);
        ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 收到login响应")) << "no login answer";
        ASSERT_EQ(module->GetState(), CNginxCommModule::LoggedIn);
    }

    LogCapture log;
    FakeVoiceLine voice;
    std::unique_ptr<SimControl> login;
    std::unique_ptr<SimControl> dial;
    CNginxCommModule* module = nullptr;
    std::string loginUrl;
};

}  // namespace dialtest
