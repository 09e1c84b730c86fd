// needs-sims: voice
// The voice module on the real voice SDK layer against the voice switch simulator: account
// login and its retries, outgoing and incoming calls with their reports, DTMF reaching the
// switch, hang-up by command and by the call-length limit, a lost switch link during a call,
// and logout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caas/caas.h"
#include "config/DCConfig.h"
#include "rcs/Tasks.h"
#include "rcs/ZURIModule.h"
#include "rcs_test_support.h"
#include "support/LogCapture.h"
#include "support/SimControl.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace DuRezoviz;
using dctest::LogCapture;
using dctest::WaitUntil;
using rcstest::ModuleTest;

namespace {

const char kAccount[] = "+8613911112222";
const char kPassword[] = "Voice-Pw-7731";
const char kDisplay[] = "02088886666";

// ---- the switch's control port, shared by the test thread and the SDK's handlers ---------

class SwitchControl {
public:
    SwitchControl() : m_sim(dctest::EnvPort("DC_SIM_VOICE_CONTROL")) {}
    bool Connected() { return m_sim.Connected(); }

    bool Ok(const std::string& line) { return dctest::SimControl::Ok(m_sim.Call(line)); }
    // The events the switch logged, in order.
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        rapidjson::Document reply = m_sim.Call("events");
        if (reply.HasMember("events") && reply["events"].IsArray())
            for (const auto& e : reply["events"].GetArray())
                if (e.IsString()) out.emplace_back(e.GetString(), e.GetStringLength());
        return out;
    }
    // The switch logged exactly this event ("TERM o5", not "TERM o55").
    bool Saw(const std::string& event) {
        for (const std::string& e : Events())
            if (e == event) return true;
        return false;
    }
    // The switch logged an event beginning with this text.
    bool SawPrefix(const std::string& start) {
        for (const std::string& e : Events())
            if (e.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    bool Wait(const std::string& event, int timeoutMs = 5000) {
        return WaitUntil([&] { return Saw(event); }, timeoutMs);
    }
    std::string Digits(const std::string& ref) { return dctest::SimControl::Str(m_sim.Call("dtmf " + ref), "digits"); }
    std::string Offer(const std::string& number) { return dctest::SimControl::Str(m_sim.Call("offer " + number), "ref"); }

private:
    dctest::SimControl m_sim;
};

SwitchControl* g_switch = nullptr;

// Call IDs of the invitations the SDK delivered, seen by a second handler beside the module's.
std::mutex g_inviteMutex;
std::map<std::string, uint32_t> g_inviteIds;  // number number -> call ID

void RecordInvitation(CAAS_XBUF b) {
    const uint32_t id = CAAS_XBufGetFieldUlong(b, 101, 0);
    const char* number = CAAS_CallGetInfoStr(id, 6);
    std::lock_guard<std::mutex> lock(g_inviteMutex);
    g_inviteIds[number ? number : ""] = id;
}

bool InvitationId(const std::string& number, uint32_t& id) {
    return WaitUntil([&] {
        std::lock_guard<std::mutex> lock(g_inviteMutex);
        auto it = g_inviteIds.find(number);
        if (it == g_inviteIds.end()) return false;
        id = it->second;
        return true;
    });
}

// One SDK for the whole program, pointed at the simulator through a private hwconfig folder.
class SdkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string port = dctest::Env("DC_SIM_VOICE_PORT");
        ASSERT_FALSE(port.empty()) << "run through tests/with_sims.py voice";
        m_root.Write("hwconfig/voice.conf", "engine = switch\nswitch_host = 127.0.0.1\nswitch_port = " + port +
                                                "\nreconnect_interval = 0.3\nregister_timeout = 2\nunregister_timeout = 1\n");
        InitCaasSdk(m_root.PathOf("hwconfig"));
        ASSERT_EQ(CAAS_NtyRecvReg(&RecordInvitation, "NTY_CAAS_CALL_INVITATION"), 0);
        g_switch = new SwitchControl();
        ASSERT_TRUE(g_switch->Connected());
        // Retries in these tests come every second, not every two minutes.
        Singleton<CDCConfig>::Instance()->m_rcsLoginInterval = 1;
    }
    void TearDown() override {
        CAAS_CallDestroy();
        CAAS_UserDestroy();
        CAAS_SysDestroy();
        delete g_switch;
        g_switch = nullptr;
    }

private:
    dctest::TempDir m_root{"rcs_switch_test"};
};

const auto* g_env = ::testing::AddGlobalTestEnvironment(new SdkEnvironment);

class RcsSwitch : public ModuleTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_switch && g_switch->Ok("reset"));
        ModuleTest::SetUp();
    }
    void TearDown() override {
        // Leave the SDK logged out for the next test.
        if (m_module) {
            const size_t exits = m_sink.Count("exit");
            m_module->Logout();
            m_sink.WaitFor("exit", exits + 1, 5000);
        }
        ModuleTest::TearDown();
    }

    void GoOnline() {
        m_module->Login(kAccount, kPassword, kDisplay);
        ASSERT_TRUE(m_sink.WaitFor("connect"));
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
    }

    // An outgoing call placed and connected; returns its call ID.
    uint32_t PlaceConnectedCall(const std::string& callee, double price = 1, double money = 100) {
        const size_t starts = m_sink.Count("start");
        m_module->Callout(kDisplay, callee, price, money);
        EXPECT_TRUE(m_sink.WaitFor("start", starts + 1));
        EXPECT_TRUE(m_sink.WaitFor("alerting"));
        auto alerts = m_sink.Of("alerting");
        return alerts.empty() ? 0 : alerts.back().callId;
    }
};

}  // namespace

TEST_F(RcsSwitch, LoginRetriedUntilOnline) {
    LogCapture log;
    ASSERT_TRUE(g_switch->Ok(std::string("refuse ") + kAccount));
    m_module->Login(kAccount, kPassword, kDisplay);
    // Refused at once and again a second later: the timer keeps trying.
    ASSERT_TRUE(WaitUntil([&] { return log.With("iNewStatus = 0, iReason = 1").size() >= 2; }, 8000));
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_INVALID);
    EXPECT_EQ(m_sink.Count("connect"), 0u);

    ASSERT_TRUE(g_switch->Ok("open"));
    ASSERT_TRUE(m_sink.WaitFor("connect", 1, 8000));
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IDLE);
    EXPECT_TRUE(g_switch->Saw(std::string("REGISTER ") + kAccount));
    EXPECT_FALSE(log.With("[ZURIModule] call CAAS_UserLogin success").empty());
    EXPECT_FALSE(log.With("iNewStatus = 1, iReason = 0, 服务号码为[ 10010 ]").empty());
    for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
}

TEST_F(RcsSwitch, SecondLoginReplacesCredentialsWithoutSecondTimer) {
    LogCapture log;
    ASSERT_TRUE(g_switch->Ok(std::string("account ") + kAccount + " " + kPassword));
    m_module->Login(kAccount, "wrong-password", kDisplay);
    ASSERT_TRUE(log.WaitFor("iNewStatus = 0, iReason = 1"));
    m_module->Login(kAccount, kPassword, "02000000001");
    ASSERT_TRUE(m_sink.WaitFor("connect", 1, 8000));
    EXPECT_EQ(m_module->GetDisplay(), "02000000001");
    // Online stops the one timer; a second one would go on logging in every second.
    const size_t attempts = log.With("call CAAS_UserLogin").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(log.With("call CAAS_UserLogin").size(), attempts);
    EXPECT_EQ(m_sink.Count("connect"), 1u);
    for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find("wrong-password"), std::string::npos) << l.text;
}

TEST_F(RcsSwitch, OutgoingCallRingsConnectsAndEnds) {
    GoOnline();
    LogCapture log;
    const uint32_t id = PlaceConnectedCall("13900000001");
    ASSERT_NE(id, 0u);
    const std::string ref = "o" + std::to_string(id);
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_OUT);
    EXPECT_EQ(m_module->GetPeerNumber(), "13900000001");
    EXPECT_EQ(log.With(std::string("[ZURIModule] ") + kDisplay + "呼出13900000001 CallID = " + std::to_string(id)).size(),
              1u);

    auto alerts = m_sink.Of("alerting");
    ASSERT_EQ(alerts.size(), 1u);  // one ringing notice, one report
    EXPECT_EQ(alerts[0].caller, kDisplay);
    EXPECT_EQ(alerts[0].callee, "13900000001");
    auto start = m_sink.Of("start")[0];
    EXPECT_EQ(start.type, "out");
    EXPECT_EQ(start.caller, kDisplay);
    EXPECT_EQ(start.callee, "13900000001");
    EXPECT_EQ(start.sessionId.size(), 36u);

    ASSERT_TRUE(g_switch->Ok("hangup " + ref));
    ASSERT_TRUE(m_sink.WaitFor("end"));
    auto end = m_sink.Of("end")[0];
    EXPECT_EQ(end.sessionId, start.sessionId);
    EXPECT_EQ(end.type, "out");
    EXPECT_EQ(end.caller, kDisplay);
    EXPECT_EQ(end.callee, "13900000001");
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
    EXPECT_EQ(log.With(std::string("[ZURIModule] ") + kDisplay + " 外呼13900000001通话结束, CallID = " +
                       std::to_string(id) + " ReportCallID = " + start.sessionId)
                  .size(),
              1u);
}

TEST_F(RcsSwitch, CallThatNeverConnectsEndsWithEmptySessionId) {
    GoOnline();
    struct Case {
        const char* number;
        const char* rule;
        size_t alerts;
    } cases[] = {
        {"13900000002", "reject", 1},  // rings, then the far end refuses
        {"13900000003", "busy", 0},
    };
    size_t ends = 0, alerts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_TRUE(g_switch->Ok(std::string("rule ") + c.number + " " + c.rule));
        m_module->Callout(kDisplay, c.number, 1, 10);
        ASSERT_TRUE(m_sink.WaitFor("end", ++ends));
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
        ASSERT_TRUE(Drain());
        auto end = m_sink.Of("end").back();
        EXPECT_EQ(end.sessionId, "");
        EXPECT_EQ(end.type, "out");
        EXPECT_EQ(end.callee, c.number);
        alerts += c.alerts;
        EXPECT_EQ(m_sink.Count("alerting"), alerts);
    }
    EXPECT_EQ(m_sink.Count("start"), 0u);
    EXPECT_EQ(m_sink.Count("end"), 2u);
}

TEST_F(RcsSwitch, CallOffHangsUpOnlyTheCurrentPeer) {
    GoOnline();
    const uint32_t id = PlaceConnectedCall("13900000004");
    const std::string ref = "o" + std::to_string(id);
    m_module->CallOff("13900000099");
    ASSERT_TRUE(Drain());
    EXPECT_FALSE(g_switch->Saw("TERM " + ref));
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_OUT);

    m_module->CallOff("13900000004");
    ASSERT_TRUE(g_switch->Wait("TERM " + ref));
    ASSERT_TRUE(m_sink.WaitFor("end"));
    EXPECT_EQ(m_sink.Of("end")[0].sessionId, m_sink.Of("start")[0].sessionId);
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
}

TEST_F(RcsSwitch, BalanceUsedUpHangsUpTheCall) {
    // A "minute" of 150 ms: price 1 and money 1 allow two of them.
    m_module->SetMinuteLength(CQvTime::milliSeconds(150));
    GoOnline();
    const uint32_t id = PlaceConnectedCall("13900000005", 1, 1);
    ASSERT_TRUE(g_switch->Wait("TERM o" + std::to_string(id)));
    ASSERT_TRUE(m_sink.WaitFor("end"));
    auto start = m_sink.Of("start")[0];
    auto end = m_sink.Of("end")[0];
    EXPECT_EQ(end.sessionId, start.sessionId);
    EXPECT_EQ(end.type, "out");
    EXPECT_GE(end.timeUs - start.timeUs, 300 * 1000);  // not before the two minutes ran out
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
}

TEST_F(RcsSwitch, IncomingCallAcceptedForItsCallerOnlyWithDtmf) {
    GoOnline();
    const std::string ref = g_switch->Offer("13700000001");
    ASSERT_FALSE(ref.empty());
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    auto in = m_sink.Of("callin")[0];
    EXPECT_EQ(in.caller, "13700000001");
    EXPECT_EQ(in.callee, kDisplay);
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);

    // A second invitation while busy is not reported; it is turned down at the switch.
    const std::string ref2 = g_switch->Offer("13700000002");
    uint32_t id2 = 0;
    ASSERT_TRUE(InvitationId("13700000002", id2));
    ASSERT_TRUE(g_switch->Wait("TERM " + ref2));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("callin"), 1u);

    m_module->CallInAccept("13700000002", 1, 10);
    ASSERT_TRUE(Drain());
    EXPECT_FALSE(g_switch->SawPrefix("ACCEPT"));
    m_module->CallInAccept("13700000001", 1, 10);
    ASSERT_TRUE(g_switch->Wait("ACCEPT " + ref));
    ASSERT_TRUE(m_sink.WaitFor("start"));
    auto start = m_sink.Of("start")[0];
    EXPECT_EQ(start.type, "in");
    EXPECT_EQ(start.caller, "13700000001");
    EXPECT_EQ(start.callee, kDisplay);

    m_module->SendDtmf("not-the-session", "5");
    const auto sent = std::chrono::steady_clock::now();
    m_module->SendDtmf(start.sessionId, "12*#90");
    ASSERT_TRUE(WaitUntil([&] { return g_switch->Digits(ref) == "12*#90"; }));
    // The digits keep their pacing: a 200 ms pause after each before the next.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(5 * 200));

    ASSERT_TRUE(g_switch->Ok("hangup " + ref));
    ASSERT_TRUE(m_sink.WaitFor("end"));
    auto end = m_sink.Of("end")[0];
    EXPECT_EQ(end.sessionId, start.sessionId);
    EXPECT_EQ(end.type, "in");
    EXPECT_EQ(end.caller, "13700000001");
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
}

TEST_F(RcsSwitch, LateInvitationIsRejectedWithCallTerm) {
    GoOnline();
    ASSERT_FALSE(g_switch->Offer("13700000003").empty());
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    const std::string ref2 = g_switch->Offer("13700000004");
    uint32_t id2 = 0;
    ASSERT_TRUE(InvitationId("13700000004", id2));
    // As if the invitation had been let through just before the line was taken.
    PostTask(new ns_rcstask::CallInTask(id2, "13700000004"));
    ASSERT_TRUE(g_switch->Wait("TERM " + ref2));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("callin"), 1u);
    EXPECT_EQ(m_sink.Count("end"), 0u);  // the refused call is nobody's session
    EXPECT_EQ(m_module->GetPeerNumber(), "13700000003");
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
}

TEST_F(RcsSwitch, LostSwitchLinkDuringCallEndsAndReportsIt) {
    GoOnline();
    const uint32_t id = PlaceConnectedCall("13900000006");
    ASSERT_NE(id, 0u);
    LogCapture log;
    ASSERT_TRUE(g_switch->Ok("drop"));
    // Status 2 drops the call; the SDK re-registers by itself.
    ASSERT_TRUE(log.WaitFor("iNewStatus = 2"));
    ASSERT_TRUE(m_sink.WaitFor("connect", 2, 8000));
    ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
    ASSERT_TRUE(Drain());
    // Reported once, at the status report; the engine's later termed notice matches nothing.
    ASSERT_EQ(m_sink.Count("end"), 1u);
    EXPECT_EQ(m_sink.Of("end")[0].sessionId, m_sink.Of("start")[0].sessionId);
    EXPECT_EQ(m_sink.Of("end")[0].type, "out");
    EXPECT_EQ(m_module->GetPeerNumber(), "");
    // The line is usable again.
    PlaceConnectedCall("13900000007");
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_OUT);
}

TEST_F(RcsSwitch, LogoutWakesTheDialModuleOnce) {
    GoOnline();
    m_module->Logout();
    ASSERT_TRUE(m_sink.WaitFor("exit"));
    EXPECT_TRUE(g_switch->Wait(std::string("UNREGISTER ") + kAccount));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("exit"), 1u);
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_INVALID);
    EXPECT_EQ(m_module->GetDisplay(), "");
}

// A logout during a call on the real engine: the switch engine reports 1 -> 4, then 4 -> 0
// when the switch confirms, and only then the call's end. The call's session end is
// reported before the dial module's wake, for either direction.
TEST_F(RcsSwitch, LogoutDuringACallReportsItsEndBeforeTheWake) {
    for (const char* dir : {"out", "in"}) {
        SCOPED_TRACE(dir);
        m_sink.Clear();
        GoOnline();
        LogCapture log;
        std::string farParty;
        if (std::string(dir) == "out") {
            farParty = "13900000010";
            ASSERT_NE(PlaceConnectedCall(farParty), 0u);
        } else {
            farParty = "13700000010";
            ASSERT_FALSE(g_switch->Offer(farParty).empty());
            ASSERT_TRUE(m_sink.WaitFor("callin"));
            m_module->CallInAccept(farParty, 1, 10);
            ASSERT_TRUE(m_sink.WaitFor("start"));
        }
        m_module->Logout();
        ASSERT_TRUE(m_sink.WaitFor("exit"));
        ASSERT_TRUE(Drain());
        EXPECT_FALSE(log.With("iOldStatus = 1, iNewStatus = 4").empty());
        EXPECT_EQ(m_sink.Order({"end", "exit"}), (std::vector<std::string>{"end", "exit"}));
        auto ends = m_sink.Of("end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].sessionId, m_sink.Of("start")[0].sessionId);
        EXPECT_EQ(ends[0].type, dir);
        EXPECT_EQ(std::string(dir) == "out" ? ends[0].caller : ends[0].callee, kDisplay);
        EXPECT_EQ(std::string(dir) == "out" ? ends[0].callee : ends[0].caller, farParty);
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_INVALID);
    }
}

// The agent logged in again while a call is up: the engine says "online" again (1 -> 1).
// The line stays the call's; a callout meanwhile is a conflict and places no call.
TEST_F(RcsSwitch, OnlineAgainDuringACallKeepsTheLine) {
    GoOnline();
    const uint32_t id = PlaceConnectedCall("13900000011");
    ASSERT_NE(id, 0u);
    LogCapture log;
    m_module->Login(kAccount, kPassword, kDisplay);
    ASSERT_TRUE(log.WaitFor("iOldStatus = 1, iNewStatus = 1, iReason = 0"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_OUT);
    m_module->Callout(kDisplay, "13900000012", 1, 10);
    ASSERT_TRUE(m_sink.WaitFor("conflict"));
    EXPECT_EQ(m_sink.Of("conflict")[0].callee, "13900000011");
    EXPECT_FALSE(g_switch->SawPrefix("CALL o" + std::to_string(id + 1)));
    ASSERT_TRUE(g_switch->Ok("hangup o" + std::to_string(id)));
    ASSERT_TRUE(m_sink.WaitFor("end"));
    EXPECT_EQ(m_sink.Count("end"), 1u);
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
}

// After a lost link the engine re-registers by itself, but gives up when the switch
// refuses it once; the login timer then logs the account in again and calls work.
TEST_F(RcsSwitch, RefusedReRegistrationIsRetriedUntilOnline) {
    GoOnline();
    LogCapture log;
    ASSERT_TRUE(g_switch->Ok("drop refuse=1"));
    ASSERT_TRUE(log.WaitFor("iNewStatus = 2"));
    ASSERT_TRUE(log.WaitFor("iNewStatus = 0, iReason = 1"));
    ASSERT_TRUE(m_sink.WaitFor("connect", 2, 8000));
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
    EXPECT_FALSE(log.With("[ZURIModule] call CAAS_UserLogin success").empty());
    EXPECT_FALSE(log.With("启动定时器重新登录").empty());
    PlaceConnectedCall("13900000013");
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_OUT);
}

// A hang-up that comes while a digit string goes out ends the call at once: the digits
// not sent yet are dropped, none follows the hang-up.
TEST_F(RcsSwitch, HangUpDuringADigitStringDropsTheRest) {
    GoOnline();
    const uint32_t id = PlaceConnectedCall("13900000014");
    const std::string ref = "o" + std::to_string(id);
    const std::string digits = "0123456789012345678901234567890123456789";
    m_module->SendDtmf(m_sink.Of("start")[0].sessionId, digits);
    ASSERT_TRUE(WaitUntil([&] { return !g_switch->Digits(ref).empty(); }));
    m_module->CallOff("13900000014");
    ASSERT_TRUE(g_switch->Wait("TERM " + ref, 3000));
    ASSERT_TRUE(m_sink.WaitFor("end"));
    ASSERT_TRUE(Drain());
    const std::vector<std::string> events = g_switch->Events();
    size_t term = 0, dtmfAfter = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] == "TERM " + ref) term = i;
        if (term && events[i].compare(0, 5, "DTMF ") == 0) ++dtmfAfter;
    }
    EXPECT_EQ(dtmfAfter, 0u);
    const std::string got = g_switch->Digits(ref);
    EXPECT_LT(got.size(), digits.size());
    EXPECT_EQ(got, digits.substr(0, got.size()));
}
