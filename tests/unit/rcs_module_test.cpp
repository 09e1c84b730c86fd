// The voice module driven through its notification handlers and tasks, with the voice SDK
// never started (so every CAAS_* call that needs it fails and nothing reaches a switch):
// what the thread around the line session adds to it. The module's life and notifications
// racing it, the fields the handlers read, the busy line turning an invitation down on
// the SDK's thread, the login timer's first attempt at once, the line read from another
// thread while a call ends, and each kind of task reaching the session. The session's own
// decisions are tested step by step in rcs_voicelinesession_test.cpp.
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
