// The voice module driven through its notification handlers and tasks, with the voice SDK
// never started (so every CAAS_* call that needs it fails and nothing reaches a switch):
// the account status table, the incoming-call path, session reports, DTMF selection,
// stale notifications, the call-length limit, and the module's life.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "caas/caas.h"
#include "rcs/Tasks.h"
#include "rcs/ZURIModule.h"
#include "rcs_test_support.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

using namespace DuRezoviz;
using namespace ns_rcstask;
using dctest::LogCapture;
using dctest::WaitUntil;
using rcstest::ModuleTest;

namespace {

// A user status notification as the SDK delivers it.
void NotifyStatus(int oldStatus, int newStatus, int reason, const char* serviceNumber = "") {
    CAAS_XBUF b = CAAS_XBufCreate("status");
    CAAS_XBufAddFieldInt(b, 101, oldStatus);
    CAAS_XBufAddFieldInt(b, 102, newStatus);
    CAAS_XBufAddFieldInt(b, 103, reason);
    CAAS_XBufAddFieldStr(b, 1, serviceNumber);
    ZURIModule::OnNtyUserStatusChanged(b);
    CAAS_XBufDelete(b);
}

void NotifyCall(void (*handler)(CAAS_XBUF), uint32_t callId) {
    CAAS_XBUF b = CAAS_XBufCreate("call");
    CAAS_XBufAddFieldUlong(b, 101, callId);
    handler(b);
    CAAS_XBufDelete(b);
}

const char kDisplay[] = "5551234";
const char kPassword[] = "pw-Secret-42";

}  // namespace

// ---- life --------------------------------------------------------------------------------

TEST(RcsLife, InitializeTwiceAndUninitializeBeforeInitialize) {
    ZURIModule* m = Singleton<ZURIModule>::Instance();
    EXPECT_TRUE(m->Uninitialize());  // never started: nothing to stop
    EXPECT_TRUE(m->Initialize());
    EXPECT_TRUE(m->Initialize());    // already running: starts nothing
    EXPECT_TRUE(m->Uninitialize());
    EXPECT_TRUE(m->Uninitialize());
    m->join();
    Singleton<ZURIModule>::DestroyInstance();
}

TEST(RcsLife, NotificationsWithoutModuleAreDropped) {
    ASSERT_EQ(Singleton<ZURIModule>::Peek(), nullptr);
    NotifyStatus(0, 1, 0);
    for (auto h : {&ZURIModule::OnNtyCallInvitation, &ZURIModule::OnNtyCallStatusChanged,
                   &ZURIModule::OnNtyCallAlerting, &ZURIModule::OnNtyCallConnected, &ZURIModule::OnNtyCallTermed})
        NotifyCall(h, 7);
    // A late notification must not bring a module back to life.
    EXPECT_EQ(Singleton<ZURIModule>::Peek(), nullptr);

    // Nor touch one that has been destroyed.
    rcstest::FakeDialSink sink;
    ZURIModule* m = Singleton<ZURIModule>::Instance();
    m->SetDialSink(&sink);
    ASSERT_TRUE(m->Initialize());
    m->Uninitialize();
    m->join();
    Singleton<ZURIModule>::DestroyInstance();
    NotifyStatus(0, 1, 0);
    NotifyCall(&ZURIModule::OnNtyCallTermed, 7);
    EXPECT_EQ(Singleton<ZURIModule>::Peek(), nullptr);
    EXPECT_EQ(sink.Count("connect"), 0u);
}

TEST(RcsLife, NotificationsRacingDestructionDoNotCrash) {
    // SDK threads keep delivering while the module is made and destroyed again and again.
    std::atomic<bool> stop{false};
    std::thread sdk([&] {
        while (!stop.load()) {
            NotifyStatus(1, 0, 3);
            NotifyCall(&ZURIModule::OnNtyCallTermed, 9);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ZURIModule* m = Singleton<ZURIModule>::Instance();
        ASSERT_TRUE(m->Initialize());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m->Uninitialize();
        m->join();
        Singleton<ZURIModule>::DestroyInstance();
    }
    stop.store(true);
    sdk.join();
}

// ---- account status ------------------------------------------------------------------------

class RcsStatus : public ModuleTest {};

TEST_F(RcsStatus, TableOfStatusReports) {
    struct Step {
        int oldStatus, newStatus, reason;
        LineState line;       // line state afterwards
        size_t connects;    // PostRCSConnectSuccess so far
        size_t exits;       // NotifyRCSExit so far
    } steps[] = {
        {0, 0, 2, LineState::LINE_INVALID, 0, 0},  // switch unreachable
        {0, 1, 5, LineState::LINE_INVALID, 0, 0},  // online with a reason is not online
        {0, 1, 0, LineState::LINE_IDLE, 1, 0},
        {1, 1, 0, LineState::LINE_IDLE, 2, 0},     // every online report is passed on
        {1, 3, 0, LineState::LINE_INVALID, 2, 0},
        {3, 0, 0, LineState::LINE_INVALID, 2, 0},  // offline from anything but 4: no exit
        {0, 1, 0, LineState::LINE_IDLE, 3, 0},
        {1, 4, 0, LineState::LINE_INVALID, 3, 0},
        {4, 0, 0, LineState::LINE_INVALID, 3, 1},  // the end of a logout
        {4, 1, 0, LineState::LINE_IDLE, 4, 1},
    };
    for (const Step& s : steps) {
        NotifyStatus(s.oldStatus, s.newStatus, s.reason);
        ASSERT_TRUE(Drain());
        SCOPED_TRACE(testing::Message() << s.oldStatus << " -> " << s.newStatus << " reason " << s.reason);
        EXPECT_EQ(m_module->GetLineState(), s.line);
        EXPECT_EQ(m_sink.Count("connect"), s.connects);
        EXPECT_EQ(m_sink.Count("exit"), s.exits);
    }
}

TEST_F(RcsStatus, StatusLineNamesTheServiceNumber) {
    LogCapture log;
    NotifyStatus(0, 1, 0, "10086");
    ASSERT_TRUE(Drain());
    auto lines = log.With("收到CAAS用户状态变化通知");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "[ZURIModule] 收到CAAS用户状态变化通知, iOldStatus = 0, iNewStatus = 1, iReason = 0, "
              "服务号码为[ 10086 ]");
    EXPECT_EQ(lines[0].level, CQvLogger::LevelInfo);
}

TEST_F(RcsStatus, LoginAttemptsStopOnceOnlineAndNeverLogThePassword) {
    LogCapture log;
    m_module->Login("+8613900000000", kPassword, kDisplay);
    // The first attempt comes at once; without a running SDK it is refused.
    ASSERT_TRUE(log.WaitFor("[ZURIModule] call CAAS_UserLogin failed"));
    EXPECT_EQ(m_module->GetDisplay(), kDisplay);
    NotifyStatus(0, 1, 0);
    ASSERT_TRUE(m_sink.WaitFor("connect"));
    ASSERT_TRUE(Drain());
    const size_t attempts = log.With("CAAS_UserLogin").size();
    // RCSLoginInterval defaults to 125 s, so no other attempt may follow soon; had the timer
    // survived the online report it would still run, which StopLoginTimer rules out below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.With("CAAS_UserLogin").size(), attempts);
    for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;

    m_module->Logout();
    ASSERT_TRUE(WaitUntil([&] { return m_module->GetDisplay().empty(); }));
}

// Once online, an account that leaves online for any reason but our own logout is logged
// in again by the login timer (first attempt at once) until it is online; after Logout
// nothing is retried.
TEST_F(RcsStatus, LeavingOnlineRestartsTheLoginTimerUntilOnlineButNotAfterLogout) {
    LogCapture log;
    m_module->Login("+8613900000000", kPassword, kDisplay);
    ASSERT_TRUE(log.WaitFor("[ZURIModule] call CAAS_UserLogin failed"));
    NotifyStatus(0, 1, 0);
    ASSERT_TRUE(m_sink.WaitFor("connect"));
    const struct {
        int oldStatus, newStatus, reason;
    } leaving[] = {
        {1, 2, 3},  // lost link
        {2, 0, 1},  // and its re-registration refused
        {1, 0, 4},  // registration expired or nonsense from the switch
    };
    size_t attempts = log.With("call CAAS_UserLogin").size();
    size_t connects = 1;
    for (const auto& c : leaving) {
        SCOPED_TRACE(testing::Message() << c.oldStatus << " -> " << c.newStatus << " reason " << c.reason);
        const size_t restarts = log.With("启动定时器重新登录").size();
        NotifyStatus(c.oldStatus, c.newStatus, c.reason);
        ASSERT_TRUE(WaitUntil([&] { return log.With("call CAAS_UserLogin").size() > attempts; }));
        attempts = log.With("call CAAS_UserLogin").size();
        EXPECT_EQ(log.With("启动定时器重新登录").size(), restarts + 1);
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_INVALID);
        NotifyStatus(c.newStatus, 1, 0);
        ASSERT_TRUE(m_sink.WaitFor("connect", ++connects));
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IDLE);
    }
    // A second report while the timer runs starts no second timer.
    NotifyStatus(1, 2, 3);
    NotifyStatus(2, 0, 2);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(log.With("启动定时器重新登录").size(), 4u);
    NotifyStatus(0, 1, 0);
    ASSERT_TRUE(Drain());

    m_module->Logout();
    NotifyStatus(1, 4, 0);
    NotifyStatus(4, 0, 0);
    ASSERT_TRUE(m_sink.WaitFor("exit"));
    attempts = log.With("call CAAS_UserLogin").size();
    ASSERT_TRUE(Drain());
    ASSERT_TRUE(Drain());
    EXPECT_EQ(log.With("call CAAS_UserLogin").size(), attempts);
    EXPECT_EQ(log.With("启动定时器重新登录").size(), 4u);
    for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
}

// ---- calls without a switch --------------------------------------------------------------

class RcsCalls : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Online with a display, without a login timer.
        PostTask(new LoginTask("+8613900000000", kPassword, kDisplay));
        NotifyStatus(0, 1, 0);
        ASSERT_TRUE(m_sink.WaitFor("connect"));
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
    }
};

TEST_F(RcsCalls, IncomingCallAnsweredTalkedAndEnded) {
    LogCapture log;
    PostTask(new CallInTask(77, "13800000000"));
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
    EXPECT_EQ(m_module->GetPeerNumber(), "13800000000");
    auto in = m_sink.Of("callin");
    EXPECT_EQ(in[0].caller, "13800000000");
    EXPECT_EQ(in[0].callee, kDisplay);
    // The report goes out before the line is logged.
    EXPECT_TRUE(log.WaitFor("[ZURIModule] 收到13800000000呼入5551234请求 CallID = 77"));

    // Only the caller of the current call is answered.
    m_module->CallInAccept("13899999999", 1, 5);
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(log.With("接通").empty());
    m_module->CallInAccept("13800000000", 1, 5);
    ASSERT_TRUE(log.WaitFor("[ZURIModule] 接通13800000000呼入5551234 CallID = 77"));
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);

    // Ringing of an incoming call is never reported.
    NotifyCall(&ZURIModule::OnNtyCallAlerting, 77);
    NotifyCall(&ZURIModule::OnNtyCallConnected, 77);
    ASSERT_TRUE(m_sink.WaitFor("start"));
    auto start = m_sink.Of("start")[0];
    EXPECT_EQ(start.type, "in");
    EXPECT_EQ(start.caller, "13800000000");
    EXPECT_EQ(start.callee, kDisplay);
    EXPECT_EQ(start.sessionId.size(), 36u);
    EXPECT_GT(start.timeUs, 1600000000LL * 1000000);  // wall clock, not a monotonic count
    EXPECT_EQ(m_sink.Count("alerting"), 0u);
    EXPECT_EQ(log.With("[ZURIModule] 13800000000呼入5551234通话开始, CallID = 77 ReportCallID = " + start.sessionId).size(),
              1u);

    // Notices for other calls change nothing.
    NotifyCall(&ZURIModule::OnNtyCallTermed, 78);
    NotifyCall(&ZURIModule::OnNtyCallConnected, 78);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("end"), 0u);
    EXPECT_EQ(m_sink.Count("start"), 1u);
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);

    NotifyCall(&ZURIModule::OnNtyCallTermed, 77);
    ASSERT_TRUE(m_sink.WaitFor("end"));
    auto end = m_sink.Of("end")[0];
    EXPECT_EQ(end.sessionId, start.sessionId);
    EXPECT_EQ(end.type, "in");
    EXPECT_EQ(end.caller, "13800000000");
    EXPECT_EQ(end.callee, kDisplay);
    EXPECT_GE(end.timeUs, start.timeUs);
    EXPECT_EQ(log.With("[ZURIModule] 13800000000 呼入5551234通话结束, CallID = 77 ReportCallID = " + start.sessionId).size(),
              1u);
    ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
    EXPECT_EQ(m_module->GetPeerNumber(), "");

    // The same termed notice again belongs to no call any more.
    NotifyCall(&ZURIModule::OnNtyCallTermed, 77);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("end"), 1u);
}

TEST_F(RcsCalls, UnansweredIncomingCallEndsWithEmptySessionId) {
    PostTask(new CallInTask(5, "13800000001"));
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    NotifyCall(&ZURIModule::OnNtyCallTermed, 5);
    ASSERT_TRUE(m_sink.WaitFor("end"));
    ASSERT_TRUE(Drain());
    auto ends = m_sink.Of("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].sessionId, "");
    EXPECT_EQ(ends[0].type, "in");
    EXPECT_EQ(ends[0].caller, "13800000001");
    EXPECT_EQ(m_sink.Count("start"), 0u);
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IDLE);
}

TEST_F(RcsCalls, InvitationWhileBusyAndALateOneAreRejected) {
    LogCapture log;
    PostTask(new CallInTask(21, "13800000002"));
    ASSERT_TRUE(m_sink.WaitFor("callin"));

    // While the line is held the notification handler turns the invitation down at once
    // instead of leaving it to ring at the far end; it is not reported.
    NotifyCall(&ZURIModule::OnNtyCallInvitation, 22);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(log.With("主动拒绝").size(), 1u);
    EXPECT_EQ(m_sink.Count("callin"), 1u);

    // An invitation that was let through while idle but runs after the line was taken.
    PostTask(new CallInTask(23, "13800000003"));
    ASSERT_TRUE(log.WaitFor("[ZURIModule] 因线路不处于空闲状态，主动拒绝13800000003呼入5551234"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("callin"), 1u);
    EXPECT_EQ(m_module->GetPeerNumber(), "13800000002");  // the current call is untouched
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
    NotifyCall(&ZURIModule::OnNtyCallTermed, 23);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("end"), 0u);
}

TEST_F(RcsCalls, InvitationWhileIdleIsPostedByTheHandler) {
    NotifyCall(&ZURIModule::OnNtyCallInvitation, 31);
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
    NotifyCall(&ZURIModule::OnNtyCallTermed, 31);
    ASSERT_TRUE(m_sink.WaitFor("end"));
}

// A far party's number is peer text: it reaches the log escaped, and the dial module
// as it came (it is the server's to judge).
TEST_F(RcsCalls, FarNumberIsEscapedInTheLog) {
    LogCapture log;
    const std::string forged = "139\r\n[ZURIModule] forged\x7F";
    PostTask(new CallInTask(33, forged));
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    EXPECT_EQ(m_sink.Of("callin")[0].caller, forged);
    ASSERT_TRUE(log.WaitFor("[ZURIModule] 收到139"));  // written just after the report
    const auto lines = log.With("[ZURIModule] 收到139");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
    EXPECT_NE(lines[0].text.find("139\\x0D\\x0A[ZURIModule] forged\\x7F呼入"), std::string::npos) << lines[0].text;
    NotifyCall(&ZURIModule::OnNtyCallTermed, 33);
    ASSERT_TRUE(m_sink.WaitFor("end"));
}

TEST_F(RcsCalls, ConnectedWhileIdleIsAnError) {
    LogCapture log;
    // Call ID 0 is the idle module's "current" call.
    NotifyCall(&ZURIModule::OnNtyCallConnected, 0);
    ASSERT_TRUE(log.WaitFor("[ZURIModule] 线路空闲时收到了电话接通通知"));
    EXPECT_EQ(log.With("线路空闲时收到了电话接通通知")[0].level, CQvLogger::LevelError);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(m_sink.Count("start"), 0u);
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IDLE);
}

TEST_F(RcsCalls, DtmfOnlyForTheCurrentSession) {
    LogCapture log;
    PostTask(new CallInTask(41, "13800000004"));
    NotifyCall(&ZURIModule::OnNtyCallConnected, 41);
    ASSERT_TRUE(m_sink.WaitFor("start"));
    const std::string sid = m_sink.Of("start")[0].sessionId;

    m_module->SendDtmf("00000000-0000-4000-8000-000000000000", "1");
    m_module->SendDtmf("", "2");
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(log.With("中拨打数字键盘").empty());

    m_module->SendDtmf(sid, "1#");
    ASSERT_TRUE(Drain());
    EXPECT_EQ(log.With("[ZURIModule] 会话 CALLID = 41 ReportCallID = " + sid + " 中拨打数字键盘 number = 1#").size(),
              1u);
}

// A digit string goes out one digit per 200 ms; the longest one allowed (64 digits, about
// 13 s) must not hold the voice thread meanwhile, and a longer one is refused whole.
TEST_F(RcsCalls, DtmfStringsUpTo64DigitsLeaveTheThreadFreeLongerOnesAreRefused) {
    const struct {
        size_t digits;
        bool sent;
    } cases[] = {{64, true}, {65, false}, {10000, false}};
    uint32_t id = 42;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        LogCapture log;
        m_sink.Clear();
        PostTask(new CallInTask(++id, "13800000004"));
        NotifyCall(&ZURIModule::OnNtyCallConnected, id);
        ASSERT_TRUE(m_sink.WaitFor("start"));
        const std::string sid = m_sink.Of("start")[0].sessionId;
        const std::string number(c.digits, '7');
        m_module->SendDtmf(sid, number);
        // The call ends while the digits would still be going out: its end is reported at
        // once, not after the string.
        NotifyCall(&ZURIModule::OnNtyCallTermed, id);
        ASSERT_TRUE(m_sink.WaitFor("end", 1, 3000));
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
        const auto refused = log.With("中拨打数字键盘号码过长");
        EXPECT_EQ(log.With("中拨打数字键盘 number = ").size(), c.sent ? 1u : 0u);
        ASSERT_EQ(refused.size(), c.sent ? 0u : 1u);
        if (!c.sent) {
            EXPECT_EQ(refused[0].level, CQvLogger::LevelError);
            EXPECT_EQ(refused[0].text, "[ZURIModule] 会话 CALLID = " + std::to_string(id) + " ReportCallID = " + sid +
                                           " 中拨打数字键盘号码过长, 共" + std::to_string(c.digits) +
                                           "位, 超过64位, 不予发送");
        }
    }
}

// Strings that come faster than they go out wait behind each other, up to 256 digits in
// all; beyond that a string is refused whole, so a server cannot grow the backlog for ever.
TEST_F(RcsCalls, DtmfBacklogIsBounded) {
    LogCapture log;
    PostTask(new CallInTask(81, "13800000004"));
    NotifyCall(&ZURIModule::OnNtyCallConnected, 81);
    ASSERT_TRUE(m_sink.WaitFor("start"));
    const std::string sid = m_sink.Of("start")[0].sessionId;
    for (int i = 0; i < 5; ++i) m_module->SendDtmf(sid, std::string(64, '1'));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(log.With("中拨打数字键盘 number = ").size(), 4u);
    const auto refused = log.With("待发送的数字键盘已有");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, CQvLogger::LevelError);
    NotifyCall(&ZURIModule::OnNtyCallTermed, 81);
    ASSERT_TRUE(m_sink.WaitFor("end"));
}

TEST_F(RcsCalls, NetworkLossOrLogoutDuringCallEndsAndReportsIt) {
    struct Case {
        int oldStatus, newStatus, reason;
        LineState lineAfter;
    } cases[] = {
        {1, 2, 3, LineState::LINE_INVALID},  // connection lost: the call is gone
        {4, 0, 0, LineState::LINE_INVALID},  // logout finished during the call
    };
    uint32_t id = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.oldStatus << " -> " << c.newStatus);
        ++id;
        PostTask(new CallInTask(id, "13800000005"));
        NotifyCall(&ZURIModule::OnNtyCallConnected, id);
        ASSERT_TRUE(m_sink.WaitFor("start", id - 50));
        NotifyStatus(c.oldStatus, c.newStatus, c.reason);
        ASSERT_TRUE(WaitLine(c.lineAfter));
        EXPECT_EQ(m_module->GetPeerNumber(), "");
        // The call's end is reported under its session ID.
        ASSERT_TRUE(m_sink.WaitFor("end", id - 50));
        auto start = m_sink.Of("start").back();
        auto end = m_sink.Of("end").back();
        EXPECT_EQ(end.sessionId, start.sessionId);
        EXPECT_EQ(end.type, "in");
        EXPECT_EQ(end.caller, "13800000005");
        NotifyStatus(0, 1, 0);
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
        // The call's own termed notice comes too late and matches nothing.
        NotifyCall(&ZURIModule::OnNtyCallTermed, id);
        ASSERT_TRUE(Drain());
        EXPECT_EQ(m_sink.Count("end"), id - 50);
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IDLE);
    }
}

// A logout during a call, with the status reports in the order the engines send them:
// the switch engine reports 1 -> 4, then 4 -> 0 once the switch confirms, and ends the
// call after that; the SIP engine reports 1 -> 4, ends the call, then 4 -> 0. Either way
// the call's end is reported, once, before the dial module is woken (NotifyRCSExit),
// so the dial thread handles it before its quit request.
TEST_F(RcsCalls, LogoutDuringACallReportsTheEndBeforeTheWake) {
    const struct {
        const char* engine;
        bool termedBeforeOffline;
    } cases[] = {{"switch", false}, {"sip", true}};
    uint32_t id = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        m_sink.Clear();
        PostTask(new LoginTask("+8613900000000", kPassword, kDisplay));
        NotifyStatus(0, 1, 0);
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
        PostTask(new CallInTask(++id, "13800000009"));
        NotifyCall(&ZURIModule::OnNtyCallConnected, id);
        ASSERT_TRUE(m_sink.WaitFor("start"));

        m_module->Logout();
        NotifyStatus(1, 4, 0);
        ASSERT_TRUE(Drain());
        // Logging out does not end the call by itself: the line stays the call's.
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
        if (c.termedBeforeOffline) NotifyCall(&ZURIModule::OnNtyCallTermed, id);
        NotifyStatus(4, 0, 0);
        if (!c.termedBeforeOffline) NotifyCall(&ZURIModule::OnNtyCallTermed, id);
        ASSERT_TRUE(m_sink.WaitFor("exit"));
        ASSERT_TRUE(Drain());

        EXPECT_EQ(m_sink.Order({"end", "exit"}), (std::vector<std::string>{"end", "exit"}));
        auto ends = m_sink.Of("end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].sessionId, m_sink.Of("start")[0].sessionId);
        EXPECT_EQ(ends[0].type, "in");
        EXPECT_EQ(ends[0].caller, "13800000009");
        EXPECT_EQ(ends[0].callee, kDisplay);  // the display outlives the logout until the call's end
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_INVALID);
        EXPECT_EQ(m_module->GetDisplay(), "");
    }
}

// A status report that comes while a call holds the line (the account reported online
// again, a refusal, a logout under way) leaves the line to the call: a callout meanwhile
// is refused as a conflict instead of overwriting the call, and only the call's end
// hands the line to the account status.
TEST_F(RcsCalls, StatusReportDuringACallLeavesTheLineToTheCall) {
    const struct {
        int oldStatus, newStatus, reason;
        LineState lineAfterCall;
    } cases[] = {
        {1, 1, 0, LineState::LINE_IDLE},     // a repeated login: online again
        {1, 0, 1, LineState::LINE_INVALID},  // refused
        {1, 4, 0, LineState::LINE_INVALID},  // a logout under way
    };
    uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.oldStatus << " -> " << c.newStatus << " reason " << c.reason);
        m_sink.Clear();
        PostTask(new CallInTask(++id, "13800000010"));
        NotifyCall(&ZURIModule::OnNtyCallConnected, id);
        ASSERT_TRUE(m_sink.WaitFor("start"));

        NotifyStatus(c.oldStatus, c.newStatus, c.reason);
        ASSERT_TRUE(Drain());
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
        EXPECT_EQ(m_module->GetPeerNumber(), "13800000010");
        m_module->Callout(kDisplay, "13800000011", 1, 10);
        ASSERT_TRUE(Drain());
        ASSERT_EQ(m_sink.Count("conflict"), 1u);
        EXPECT_EQ(m_sink.Of("conflict")[0].type, std::to_string(static_cast<int>(LineState::LINE_IN)));
        EXPECT_EQ(m_sink.Of("conflict")[0].callee, "13800000010");
        EXPECT_EQ(m_module->GetPeerNumber(), "13800000010");

        NotifyCall(&ZURIModule::OnNtyCallTermed, id);
        ASSERT_TRUE(m_sink.WaitFor("end"));
        ASSERT_TRUE(Drain());
        EXPECT_EQ(m_sink.Of("end")[0].sessionId, m_sink.Of("start")[0].sessionId);
        EXPECT_EQ(m_module->GetLineState(), c.lineAfterCall);
        NotifyStatus(c.newStatus, 1, 0);
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
    }
}

// A lost link during a call: the module ends the call itself and the line goes straight
// from the call to invalid. A reader polling the line meanwhile never sees it idle.
TEST_F(RcsCalls, LostLinkDuringACallNeverShowsAnIdleLine) {
    // Odd while a round's call or its loss is under way (the line must not read idle),
    // even otherwise. A reading counts only when the phase was the same odd one before
    // and after it.
    std::atomic<int> phase{0};
    std::atomic<bool> done{false};
    std::atomic<int> idleSeen{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int before = phase.load();
            const LineState line = m_module->GetLineState();
            if (before % 2 == 1 && phase.load() == before && line == LineState::LINE_IDLE) ++idleSeen;
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joiner() {
            done.store(true);
            thread.join();
        }
    } joiner{done, reader};
    uint32_t id = 200;
    for (int round = 0; round < 50; ++round) {
        m_sink.Clear();
        PostTask(new CallInTask(++id, "13800000012"));
        NotifyCall(&ZURIModule::OnNtyCallConnected, id);
        ASSERT_TRUE(m_sink.WaitFor("start"));
        ++phase;
        NotifyStatus(1, 2, 3);
        NotifyCall(&ZURIModule::OnNtyCallTermed, id);  // the engine's own end of the call, after the report
        ASSERT_TRUE(m_sink.WaitFor("end"));
        ASSERT_TRUE(Drain());
        ++phase;
        EXPECT_EQ(m_sink.Count("end"), 1u);
        EXPECT_EQ(m_module->GetLineState(), LineState::LINE_INVALID);
        NotifyStatus(2, 1, 0);
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE));
    }
    EXPECT_EQ(idleSeen.load(), 0);
}

TEST_F(RcsCalls, CalloutThatTheSdkCannotPlaceFreesTheLine) {
    // Without a running SDK CAAS_CallAudio gives call ID 0: no notification will ever end
    // such a call, so the module ends it itself and reports it like a call that never
    // connected.
    m_module->Callout(kDisplay, "13800000006", 1, 10);
    ASSERT_TRUE(m_sink.WaitFor("end"));
    auto end = m_sink.Of("end")[0];
    EXPECT_EQ(end.type, "out");
    EXPECT_EQ(end.sessionId, "");
    EXPECT_EQ(end.caller, kDisplay);
    EXPECT_EQ(end.callee, "13800000006");
    EXPECT_TRUE(WaitLine(LineState::LINE_IDLE));
}

TEST_F(RcsCalls, CalloutOnlyFromAnIdleLine) {
    PostTask(new CallInTask(61, "13800000007"));
    ASSERT_TRUE(m_sink.WaitFor("callin"));
    LogCapture log;
    m_module->Callout(kDisplay, "13800000008", 1, 10);
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(log.With("呼出").empty());
    EXPECT_EQ(m_module->GetPeerNumber(), "13800000007");
    EXPECT_EQ(m_module->GetLineState(), LineState::LINE_IN);
    // The refusal is reported back with the line that holds it.
    ASSERT_EQ(m_sink.Count("conflict"), 1u);
    EXPECT_EQ(m_sink.Of("conflict")[0].callee, "13800000007");
}

// The dial module saw the line free and sent a callout, and an invitation reached the
// voice thread around the same moment. Whichever comes first holds the line; a callout
// that comes second is refused here and reported back as a conflict describing the call
// that holds the line, so the server is never left without an answer.
TEST_F(RcsCalls, CalloutRacingAnInvitationInEitherOrder) {
    const struct {
        const char* name;
        bool invitationFirst;
        size_t conflicts;
        LineState lineAfter;
    } cases[] = {
        {"invitation first: the callout is refused", true, 1, LineState::LINE_IN},
        // Without a running SDK the callout's call ends at once, freeing the line for the
        // invitation that follows.
        {"callout first: it is placed, no conflict", false, 0, LineState::LINE_IN},
    };
    uint32_t callId = 70;
    for (const auto& c : cases) {
        m_sink.Clear();
        const std::string farParty = "1380000007" + std::to_string(callId % 10);
        if (c.invitationFirst) {
            PostTask(new CallInTask(++callId, farParty));
            m_module->Callout(kDisplay, "13800000099", 1, 10);
        } else {
            m_module->Callout(kDisplay, "13800000099", 1, 10);
            PostTask(new CallInTask(++callId, farParty));
        }
        ASSERT_TRUE(Drain()) << c.name;
        EXPECT_EQ(m_sink.Count("conflict"), c.conflicts) << c.name;
        if (c.conflicts) {
            rcstest::SinkEvent e = m_sink.Of("conflict")[0];
            EXPECT_EQ(e.type, std::to_string(static_cast<int>(LineState::LINE_IN))) << c.name;
            EXPECT_EQ(e.caller, kDisplay) << c.name;  // the snapshot's display
            EXPECT_EQ(e.callee, farParty) << c.name;  // and the far party that holds the line
        } else {
            EXPECT_EQ(m_sink.Count("end"), 1u) << c.name << ": the placed callout ends with a report";
        }
        EXPECT_EQ(m_sink.Count("callin"), 1u) << c.name;
        EXPECT_EQ(m_module->GetLineState(), c.lineAfter) << c.name;
        // Free the line for the next case: the far party gives up.
        PostTask(new CallOverTask(callId));
        ASSERT_TRUE(WaitLine(LineState::LINE_IDLE)) << c.name;
    }
}
