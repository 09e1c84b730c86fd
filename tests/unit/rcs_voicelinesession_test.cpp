// VoiceLineSession driven on the test thread through fake ports and a fake clock. Every
// step's effects are one transcript: CAAS_* calls, timers armed, stopped and firing,
// reports to the dial sink (times as milliseconds since the test's start, session IDs
// S1, S2… in order of making) and log lines; each step's transcript is compared exactly.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "durezoviz/Logger.h"
#include "framework/CodeText.h"
#include "rcs/VoiceLineSession.h"

using DuRezoviz::CQvLogger;
using DuRezoviz::CQvTime;
using DuRezoviz::CodeKind;
using DuRezoviz::CodeWords;
using Lines = std::vector<std::string>;

namespace {

const char kAccount[] = "+8613900000000";
const char kPassword[] = "pw-Secret-42";
const char kDisplay[] = "8001";
const CQvTime kStart = CQvTime::seconds(1700000000);

const char* TimerName(VoiceTimer t) {
    switch (t) {
    case VoiceTimer::Login:
        return "login";
    case VoiceTimer::Account:
        return "account";
    case VoiceTimer::Dtmf:
        break;
    }
    return "dtmf";
}

std::string Span(CQvTime t) {
    const int64_t ms = t.toMilliSeconds();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// The ports. The timers run on the fake clock: Advance moves it and fires what falls due,
// in the order of their due times, each expiry handed to the session as the module's
// thread would.
class Harness : public IVoiceSdk, public IVoiceTimers, public IDialSink {
public:
    Harness() {
        m_logId = CQvLogger::addObserver([this](CQvLogger::Level level, const std::string& text) {
            Record((level == CQvLogger::LevelError ? "E " : level == CQvLogger::LevelWarn ? "W " : "I ") + text);
        });
    }
    ~Harness() override { CQvLogger::removeObserver(m_logId); }

    void Attach(VoiceLineSession* session) { m_session = session; }

    Lines Take() {
        std::lock_guard<std::mutex> g(m_mutex);
        Lines out;
        out.swap(m_out);
        return out;
    }
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_out.push_back(s);
    }

    void Advance(CQvTime by) {
        const CQvTime until = now + by;
        for (;;) {
            auto next = m_armed.end();
            for (auto it = m_armed.begin(); it != m_armed.end(); ++it)
                if (it->second.due <= until && (next == m_armed.end() || it->second.due < next->second.due)) next = it;
            if (next == m_armed.end()) break;
            const VoiceTimer timer = next->first;
            now = next->second.due;
            if (next->second.repeat) {
                next->second.due += next->second.interval;
            } else {
                m_armed.erase(next);
            }
            Record(std::string("fire ") + TimerName(timer));
            m_session->OnTimer(timer);
        }
        now = until;
    }
    bool Armed(VoiceTimer t) const { return m_armed.count(t) != 0; }

    // IVoiceSdk
    bool UserLogin(const std::string& account, const std::string& password) override {
        Record("sdk login " + account + " " + password);
        if (logins.empty()) return false;
        const bool ok = logins.front();
        logins.pop_front();
        return ok;
    }
    void UserSetCurUser(const std::string& account) override { Record("sdk current user " + account); }
    void UserLogout() override { Record("sdk logout"); }
    uint32_t CallAudio(const std::string& number) override {
        Record("sdk call " + number);
        return nextCallId;
    }
    void CallAudioAccept(uint32_t callId) override { Record("sdk accept " + std::to_string(callId)); }
    void CallTerm(uint32_t callId) override { Record("sdk term " + std::to_string(callId)); }
    void CallSendDtmf(uint32_t callId, uint8_t digit) override {
        Record("sdk dtmf " + std::to_string(callId) + " " + std::to_string(digit));
    }
    void CallSetSessionId(uint32_t callId, const std::string& sessionId) override {
        Record("sdk session " + std::to_string(callId) + " " + sessionId);
    }
    // IVoiceTimers: the shapes of VoiceTimer.
    void Start(VoiceTimer t, CQvTime interval) override {
        Record(std::string("start ") + TimerName(t) + " " + Span(interval));
        EXPECT_FALSE(Armed(t)) << TimerName(t) << " started twice";
        Timer& timer = m_armed[t];
        timer.interval = interval;
        timer.repeat = t != VoiceTimer::Account;
        timer.due = t == VoiceTimer::Login ? now : now + interval;
    }
    void Stop(VoiceTimer t) override {
        Record(std::string("stop ") + TimerName(t));
        m_armed.erase(t);
    }
    CQvTime Now() override { return now; }
    // IDialSink
    void PostRCSConnectSuccess() override { Record("sink connect"); }
    void NotifyRCSExit() override { Record("sink exit"); }
    void PostCallIn(const std::string& caller, const std::string& callee) override {
        Record("sink callin " + caller + " " + callee);
    }
    void PostAlerting(uint32_t callId, const std::string& caller, const std::string& callee) override {
        Record("sink alerting " + std::to_string(callId) + " " + caller + " " + callee);
    }
    void PostSessionStart(const CQvTime& t, const std::string& sessionId, const std::string& caller,
                          const std::string& callee, const std::string& type) override {
        Record("sink start @" + std::to_string((t - kStart).toMilliSeconds()) + " [" + sessionId + "] " + caller + " " +
               callee + " " + type);
    }
    void PostSessionEnd(const CQvTime& t, const std::string& sessionId, const std::string& caller,
                        const std::string& callee, const std::string& type) override {
        Record("sink end @" + std::to_string((t - kStart).toMilliSeconds()) + " [" + sessionId + "] " + caller + " " +
               callee + " " + type);
        // What the dial thread would find if the server answered the end at once.
        if (lineAtEnd && m_session)
            Record("line at end " + std::to_string(static_cast<int>(m_session->GetLineState())));
    }
    void PostCallConflict(const LineSnapshot& line) override {
        Record("sink conflict " + std::to_string(static_cast<int>(line.state)) + " " + line.display + " " + line.peer);
    }

    std::deque<bool> logins;  // answers of the login attempts; none left: refused
    uint32_t nextCallId = 7;  // what CallAudio returns
    CQvTime now = kStart;     // the fake wall clock the timers run on
    int sessionIds = 0;
    bool lineAtEnd = false;   // PostSessionEnd also records the line state it sees

private:
    struct Timer {
        CQvTime due, interval;
        bool repeat = false;
    };
    std::map<VoiceTimer, Timer> m_armed;
    VoiceLineSession* m_session = nullptr;
    int m_logId;
    std::mutex m_mutex;
    Lines m_out;
};

std::string Join(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

std::string StatusLine(int oldStatus, int newStatus, int reason, const std::string& service = "") {
    return "I [ZURIModule] 收到CAAS用户状态变化通知, iOldStatus = " + std::to_string(oldStatus) +
           ", iNewStatus = " + std::to_string(newStatus) + ", iReason = " + std::to_string(reason) + ", 服务号码为[ " +
           service + " ]";
}
// The Error line of a status that tells of a failure, with the codes in words and the SDK
// log's text.
std::string FailLine(int newStatus, int reason, const std::string& text = "") {
    return "E [ZURIModule] CAAS账号不在线: status " + CodeWords(CodeKind::AccountStatus, newStatus) + ", reason " +
           CodeWords(CodeKind::AccountReason, reason) + (text.empty() ? "" : ": " + text);
}
const char kRetryLine[] = "I [ZURIModule] CAAS账号不在线, 启动定时器重新登录, 间隔5秒";

class VoiceLineSessionTest : public ::testing::Test {
protected:
    VoiceLineSessionTest()
        : session(Settings(), h, h, [this] { return "S" + std::to_string(++h.sessionIds); }) {
        h.Attach(&session);
        session.SetDialSink(&h);
    }

    static VoiceLineSettings Settings() {
        VoiceLineSettings s;
        s.loginInterval = 5;
        return s;
    }

    // Each step: what it must cause, exactly and in order.
    void Step(const std::string& what, const std::function<void()>& event, const Lines& expected) {
        event();
        Lines got = h.Take();
        EXPECT_EQ(got, expected) << "step: " << what << "\ngot:\n" << Join(got) << "expected:\n" << Join(expected);
        for (const std::string& l : got) EXPECT_TRUE(l.rfind("sdk login", 0) == 0 || l.find(kPassword) == std::string::npos) << l;
    }

    // Logged in and online, the login timer stopped, nothing recorded.
    void ToOnline() {
        h.logins.push_back(true);
        session.OnLogin(kAccount, kPassword, kDisplay);
        h.Advance(CQvTime());
        session.OnUserStatus(0, 1, 0, "");
        h.Take();
        ASSERT_EQ(session.GetLineState(), LineState::LINE_IDLE);
    }
    // An incoming call from farParty on call ID id, connected; its session ID is S<n>.
    void ToIncomingCall(uint32_t id, const std::string& farParty) {
        session.OnCallIn(id, farParty);
        session.OnCallInAccept(farParty, 1, 100);
        session.OnCallConnected(id);
        h.Take();
        ASSERT_EQ(session.GetLineState(), LineState::LINE_IN);
    }
    std::string InStart(uint32_t id, const std::string& farParty, const std::string& sid) {
        return "I [ZURIModule] " + farParty + "呼入" + kDisplay + "通话开始, CallID = " + std::to_string(id) +
               " ReportCallID = " + sid;
    }
    std::string InEnd(uint32_t id, const std::string& farParty, const std::string& sid) {
        return "I [ZURIModule] " + farParty + " 呼入" + kDisplay + "通话结束, CallID = " + std::to_string(id) +
               " ReportCallID = " + sid;
    }

    Harness h;
    VoiceLineSession session;
};

// ---- the working day ----------------------------------------------------------------------

TEST_F(VoiceLineSessionTest, WorkingDayFromLoginToLogout) {
    h.logins = {false, true};
    Step("login", [&] { session.OnLogin(kAccount, kPassword, kDisplay); }, {"start login 5s"});
    EXPECT_EQ(session.GetDisplay(), kDisplay);
    EXPECT_EQ(session.GetLineState(), LineState::LINE_INVALID);
    Step("the first attempt comes at once and is refused", [&] { h.Advance(CQvTime()); },
         {"fire login", std::string("sdk login ") + kAccount + " " + kPassword, "I [ZURIModule] call CAAS_UserLogin failed"});
    Step("the switch refuses: the running timer goes on", [&] { session.OnUserStatus(0, 0, 1, ""); },
         {StatusLine(0, 0, 1), FailLine(0, 1)});
    Step("nothing until the interval has passed", [&] { h.Advance(CQvTime::milliSeconds(4999)); }, {});
    Step("the next attempt", [&] { h.Advance(CQvTime::milliSeconds(1)); },
         {"fire login", std::string("sdk login ") + kAccount + " " + kPassword,
          "I [ZURIModule] call CAAS_UserLogin success", std::string("sdk current user ") + kAccount});
    Step("online", [&] { session.OnUserStatus(0, 1, 0, "10010"); },
         {StatusLine(0, 1, 0, "10010"), "stop login", "sink connect"});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_IDLE);
    Step("no attempt once online", [&] { h.Advance(CQvTime::seconds(60)); }, {});

    Step("callout", [&] { session.OnCallout(kDisplay, "13900001111", 1, 100); },
         {"sdk call 13900001111", "I [ZURIModule] 8001呼出13900001111 CallID = 7"});
    EXPECT_EQ(session.GetLineSnapshot().state, LineState::LINE_OUT);
    EXPECT_EQ(session.GetPeerNumber(), "13900001111");
    Step("ringing of another call: logged only", [&] { session.OnAlerting(8); }, {"I [ZURIModule] 外呼振铃 CallID = 8"});
    Step("ringing", [&] { session.OnAlerting(7); },
         {"I [ZURIModule] 外呼振铃 CallID = 7", "sink alerting 7 8001 13900001111"});
    Step("connected: the limit is 100 paid minutes and the one begun", [&] {
        h.Advance(CQvTime::seconds(3));
        session.OnCallConnected(7);
    },
         {"I [ZURIModule] 呼叫连接建立 CallID = 7", "start account 6060s",
          "sdk session 7 S1",
          "I [ZURIModule] 8001外呼13900001111通话开始, CallID = 7 ReportCallID = S1",
          "sink start @68000 [S1] 8001 13900001111 out"});
    Step("DTMF: the first digit at once", [&] { session.OnSendDtmf("S1", "1*#"); },
         {"I [ZURIModule] 会话 CALLID = 7 ReportCallID = S1 中拨打数字键盘 number = 1*#", "sdk dtmf 7 1", "start dtmf 200ms"});
    Step("the next one 200 ms later", [&] { h.Advance(CQvTime::milliSeconds(200)); }, {"fire dtmf", "sdk dtmf 7 250"});
    Step("and the last", [&] { h.Advance(CQvTime::milliSeconds(200)); }, {"fire dtmf", "sdk dtmf 7 243"});
    Step("the pause after the last digit ends the timer", [&] { h.Advance(CQvTime::milliSeconds(200)); },
         {"fire dtmf", "stop dtmf"});
    Step("hang-up of another number: nothing", [&] { session.OnCallOff("13900009999"); }, {});
    Step("hang-up", [&] { session.OnCallOff("13900001111"); }, {"sdk term 7"});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_OUT);  // until the termed notice
    Step("termed", [&] { session.OnCallOver(7); },
         {"I [ZURIModule] 8001 外呼13900001111通话结束, CallID = 7 ReportCallID = S1",
          "sink end @68600 [S1] 8001 13900001111 out", "stop account"});
    EXPECT_EQ(session.GetLineSnapshot().state, LineState::LINE_IDLE);
    EXPECT_EQ(session.GetPeerNumber(), "");

    Step("logout", [&] { session.OnLogout(); }, {"sdk logout"});
    EXPECT_EQ(session.GetDisplay(), "");
    EXPECT_EQ(session.GetLineState(), LineState::LINE_IDLE);  // until the status report
    Step("logging out: nothing retried", [&] { session.OnUserStatus(1, 4, 0, ""); }, {StatusLine(1, 4, 0)});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_INVALID);
    Step("logged out: the dial side is woken", [&] { session.OnUserStatus(4, 0, 0, ""); },
         {StatusLine(4, 0, 0), "sink exit"});
    Step("nothing runs after the logout", [&] { h.Advance(CQvTime::seconds(600)); }, {});
}

// ---- account status -----------------------------------------------------------------------

// Every report in turn, with the line it leaves and what it causes. After the account
// has been online, any loss of it but our own logout starts the login timer (first
// attempt at once, then every interval) until the account is online again.
TEST_F(VoiceLineSessionTest, StatusReports) {
    const std::string restart = kRetryLine;
    const struct {
        const char* name;
        std::function<void(VoiceLineSession&)> event;
        LineState line;
        Lines effects;
    } steps[] = {
        {"switch unreachable before any login", [](VoiceLineSession& s) { s.OnUserStatus(0, 0, 2, ""); },
         LineState::LINE_INVALID, {StatusLine(0, 0, 2), FailLine(0, 2)}},
        {"login", [](VoiceLineSession& s) { s.OnLogin(kAccount, kPassword, kDisplay); }, LineState::LINE_INVALID,
         {"start login 5s"}},
        {"online with a reason is not online", [](VoiceLineSession& s) { s.OnUserStatus(0, 1, 5, ""); },
         LineState::LINE_INVALID, {StatusLine(0, 1, 5), FailLine(1, 5)}},
        {"online", [](VoiceLineSession& s) { s.OnUserStatus(0, 1, 0, ""); }, LineState::LINE_IDLE,
         {StatusLine(0, 1, 0), "stop login", "sink connect"}},
        {"every online report is passed on", [](VoiceLineSession& s) { s.OnUserStatus(1, 1, 0, ""); },
         LineState::LINE_IDLE, {StatusLine(1, 1, 0), "sink connect"}},
        {"lost link", [](VoiceLineSession& s) { s.OnUserStatus(1, 2, 3, ""); }, LineState::LINE_INVALID,
         {StatusLine(1, 2, 3), FailLine(2, 3), "start login 5s", restart}},
        {"its re-registration refused: the same timer goes on", [](VoiceLineSession& s) { s.OnUserStatus(2, 0, 1, ""); },
         LineState::LINE_INVALID, {StatusLine(2, 0, 1), FailLine(0, 1)}},
        {"online again", [](VoiceLineSession& s) { s.OnUserStatus(0, 1, 0, ""); }, LineState::LINE_IDLE,
         {StatusLine(0, 1, 0), "stop login", "sink connect"}},
        {"registration expired", [](VoiceLineSession& s) { s.OnUserStatus(1, 0, 4, ""); }, LineState::LINE_INVALID,
         {StatusLine(1, 0, 4), FailLine(0, 4), "start login 5s", restart}},
        {"online", [](VoiceLineSession& s) { s.OnUserStatus(0, 1, 0, ""); }, LineState::LINE_IDLE,
         {StatusLine(0, 1, 0), "stop login", "sink connect"}},
        {"offline from anything but 4 is no logout", [](VoiceLineSession& s) { s.OnUserStatus(3, 0, 0, ""); },
         LineState::LINE_INVALID, {StatusLine(3, 0, 0), "start login 5s", restart}},
        {"online", [](VoiceLineSession& s) { s.OnUserStatus(0, 1, 0, ""); }, LineState::LINE_IDLE,
         {StatusLine(0, 1, 0), "stop login", "sink connect"}},
        {"logout", [](VoiceLineSession& s) { s.OnLogout(); }, LineState::LINE_IDLE, {"sdk logout"}},
        {"logging out: not retried", [](VoiceLineSession& s) { s.OnUserStatus(1, 4, 0, ""); }, LineState::LINE_INVALID,
         {StatusLine(1, 4, 0)}},
        {"the end of the logout", [](VoiceLineSession& s) { s.OnUserStatus(4, 0, 0, ""); }, LineState::LINE_INVALID,
         {StatusLine(4, 0, 0), "sink exit"}},
        {"a lost link after the logout: not retried", [](VoiceLineSession& s) { s.OnUserStatus(1, 2, 3, ""); },
         LineState::LINE_INVALID, {StatusLine(1, 2, 3), FailLine(2, 3)}},
        {"online after the logout is still passed on", [](VoiceLineSession& s) { s.OnUserStatus(4, 1, 0, "10086"); },
         LineState::LINE_IDLE, {StatusLine(4, 1, 0, "10086"), "sink connect"}},
    };
    for (const auto& s : steps) {
        Step(s.name, [&] { s.event(session); }, s.effects);
        EXPECT_EQ(session.GetLineState(), s.line) << s.name;
    }
    Step("no login timer is left running", [&] { h.Advance(CQvTime::seconds(600)); }, {});
}

TEST_F(VoiceLineSessionTest, RestartedLoginTimerTriesAtOnceThenEveryIntervalWithTheNewCredentials) {
    ToOnline();
    Step("a second login while online replaces the credentials", [&] { session.OnLogin(kAccount, "pw-2", "8002"); },
         {"start login 5s"});
    Step("its attempt uses them", [&] { h.Advance(CQvTime()); },
         {"fire login", std::string("sdk login ") + kAccount + " pw-2", "I [ZURIModule] call CAAS_UserLogin failed"});
    Step("a login while the timer runs starts no second one", [&] { session.OnLogin(kAccount, "pw-3", "8003"); }, {});
    Step("the next attempt with the newest credentials", [&] { h.Advance(CQvTime::seconds(5)); },
         {"fire login", std::string("sdk login ") + kAccount + " pw-3", "I [ZURIModule] call CAAS_UserLogin failed"});
    EXPECT_EQ(session.GetDisplay(), "8003");
    Step("an expiry already on its way after the stop is dropped", [&] {
        session.OnUserStatus(1, 1, 0, "");
        session.OnTimer(VoiceTimer::Login);
    },
         {StatusLine(1, 1, 0), "stop login", "sink connect"});
}

// ---- calls ---------------------------------------------------------------------------------

TEST_F(VoiceLineSessionTest, IncomingCallAnsweredTalkedAndEnded) {
    ToOnline();
    Step("invitation", [&] { session.OnCallIn(77, "13800000000"); },
         {"sink callin 13800000000 8001", "I [ZURIModule] 收到13800000000呼入8001请求 CallID = 77"});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_IN);
    Step("answer for another caller: dropped", [&] { session.OnCallInAccept("13899999999", 1, 5); }, {});
    Step("answer", [&] { session.OnCallInAccept("13800000000", 2, 5); },
         {"sdk accept 77", "I [ZURIModule] 接通13800000000呼入8001 CallID = 77"});
    Step("ringing of an incoming call is never reported", [&] { session.OnAlerting(77); },
         {"I [ZURIModule] 外呼振铃 CallID = 77"});
    Step("connected: 5 / 2 gives 2 paid minutes and the one begun", [&] { session.OnCallConnected(77); },
         {"I [ZURIModule] 呼叫连接建立 CallID = 77", "start account 180s", "sdk session 77 S1", InStart(77, "13800000000", "S1"),
          "sink start @0 [S1] 13800000000 8001 in"});
    Step("notices of other calls", [&] {
        session.OnCallOver(78);
        session.OnCallConnected(78);
    },
         {"I [ZURIModule] 呼叫连接建立 CallID = 78"});
    Step("DTMF for another session: dropped without a line", [&] {
        session.OnSendDtmf("S9", "1");
        session.OnSendDtmf("", "2");
    },
         {});
    Step("termed", [&] { session.OnCallOver(77); },
         {InEnd(77, "13800000000", "S1"), "sink end @0 [S1] 13800000000 8001 in", "stop account"});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_IDLE);
    Step("the same termed notice again belongs to no call", [&] { session.OnCallOver(77); }, {});
}

// The end of a call leaves for the dial server with the line already free: a server that
// answers it with the next callout at once must not be told the line is busy.
TEST_F(VoiceLineSessionTest, TheLineIsFreeWhenTheEndIsReported) {
    const std::string idle = "line at end " + std::to_string(static_cast<int>(LineState::LINE_IDLE));
    ToOnline();
    h.lineAtEnd = true;
    session.OnCallout(kDisplay, "13900001111", 1, 100);
    session.OnCallConnected(7);
    h.Take();
    Step("outgoing call termed", [&] { session.OnCallOver(7); },
         {"I [ZURIModule] 8001 外呼13900001111通话结束, CallID = 7 ReportCallID = S1",
          "sink end @0 [S1] 8001 13900001111 out", idle, "stop account"});
    ToIncomingCall(77, "13800000000");
    Step("incoming call termed", [&] { session.OnCallOver(77); },
         {InEnd(77, "13800000000", "S2"), "sink end @0 [S2] 13800000000 8001 in", idle, "stop account"});
}

// A call that ends before it connects is reported with an empty session ID; a callout
// the SDK cannot place (call ID 0) is ended at once instead of holding the line for good.
TEST_F(VoiceLineSessionTest, CallsThatNeverConnect) {
    ToOnline();
    Step("unanswered incoming call", [&] {
        session.OnCallIn(5, "13800000001");
        session.OnCallOver(5);
    },
         {"sink callin 13800000001 8001", "I [ZURIModule] 收到13800000001呼入8001请求 CallID = 5",
          "I [ZURIModule] 13800000001 呼入8001通话结束, CallID = 5 ReportCallID = ", "sink end @0 [] 13800000001 8001 in"});
    Step("refused callout", [&] {
        session.OnCallout(kDisplay, "13800000002", 1, 10);
        session.OnCallOver(7);
    },
         {"sdk call 13800000002", "I [ZURIModule] 8001呼出13800000002 CallID = 7",
          "I [ZURIModule] 8001 外呼13800000002通话结束, CallID = 7 ReportCallID = ", "sink end @0 [] 8001 13800000002 out"});
    h.nextCallId = 0;
    Step("a callout the SDK cannot place", [&] { session.OnCallout(kDisplay, "13800000006", 1, 10); },
         {"sdk call 13800000006", "I [ZURIModule] 8001呼出13800000006 CallID = 0",
          "I [ZURIModule] 8001 外呼13800000006通话结束, CallID = 0 ReportCallID = ", "sink end @0 [] 8001 13800000006 out"});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_IDLE);
    Step("connected while idle is an error and starts no timer", [&] { session.OnCallConnected(0); },
         {"I [ZURIModule] 呼叫连接建立 CallID = 0", "E [ZURIModule] 线路空闲时收到了电话接通通知"});
}

// Whoever holds the line keeps it: a callout then is refused as a conflict describing the
// line; an invitation let through while idle but handled after the line was taken is
// turned down at the SDK and changes nothing.
TEST_F(VoiceLineSessionTest, LineConflicts) {
    Step("callout before the account is online", [&] { session.OnCallout(kDisplay, "13800000099", 1, 10); },
         {"sink conflict 0  "});
    ToOnline();
    session.OnCallIn(21, "13800000002");
    h.Take();
    Step("callout while a call holds the line", [&] { session.OnCallout(kDisplay, "13800000099", 1, 10); },
         {"sink conflict 2 8001 13800000002"});
    Step("a late invitation", [&] { session.OnCallIn(23, "13800000003"); },
         {"sdk term 23", "I [ZURIModule] 因线路不处于空闲状态，主动拒绝13800000003呼入8001"});
    EXPECT_EQ(session.GetPeerNumber(), "13800000002");
    Step("its termed notice matches nothing", [&] { session.OnCallOver(23); }, {});
    Step("a placed callout holds the line against the next invitation", [&] {
        session.OnCallOver(21);
        session.OnCallout(kDisplay, "13800000099", 1, 10);
        session.OnCallIn(24, "13800000004");
    },
         {"I [ZURIModule] 13800000002 呼入8001通话结束, CallID = 21 ReportCallID = ",
          "sink end @0 [] 13800000002 8001 in", "sdk call 13800000099", "I [ZURIModule] 8001呼出13800000099 CallID = 7",
          "sdk term 24", "I [ZURIModule] 因线路不处于空闲状态，主动拒绝13800000004呼入8001"});
    EXPECT_EQ(session.GetLineState(), LineState::LINE_OUT);
}

// A far party's number is peer text: escaped in the log, passed on to the dial side as
// it came.
TEST_F(VoiceLineSessionTest, FarNumberIsEscapedInTheLog) {
    ToOnline();
    const std::string forged = "139\r\n[ZURIModule] forged\x7F";
    Step("invitation", [&] { session.OnCallIn(33, forged); },
         {"sink callin " + forged + " 8001",
          "I [ZURIModule] 收到139\\x0D\\x0A[ZURIModule] forged\\x7F呼入8001请求 CallID = 33"});
}

// A failure that the login timer meets again and again: one Error line per cause, with the
// reason in words and the SDK log's own text; its repeats are counted and told when the
// cause changes or the account is online again.
TEST_F(VoiceLineSessionTest, AccountFailuresAreLoggedOncePerCauseWithTheSdkText) {
    const std::string noConf = "login impossible: no usable voice.conf in C:\\拨号\\hwconfig";
    const std::string silent = "login failed: no answer from the registrar within 2000 ms";
    session.OnLogin(kAccount, kPassword, kDisplay);
    h.Take();
    Step("not configured", [&] { session.OnUserStatus(0, 0, 5, "", noConf); },
         {StatusLine(0, 0, 5), FailLine(0, 5, noConf)});
    Step("again", [&] { session.OnUserStatus(0, 0, 5, "", noConf); }, {StatusLine(0, 0, 5)});
    Step("and again", [&] { session.OnUserStatus(0, 0, 5, "", noConf); }, {StatusLine(0, 0, 5)});
    Step("another cause", [&] { session.OnUserStatus(0, 0, 2, "", silent); },
         {StatusLine(0, 0, 2), FailLine(0, 5, noConf) + " (repeated 2 times)", FailLine(0, 2, silent)});
    Step("once more", [&] { session.OnUserStatus(0, 0, 2, "", silent); }, {StatusLine(0, 0, 2)});
    Step("online", [&] { session.OnUserStatus(0, 1, 0, "10010"); },
         {StatusLine(0, 1, 0, "10010"), FailLine(0, 2, silent) + " (repeated 1 time)", "stop login", "sink connect"});
    Step("a text that could forge a line is kept on its line", [&] { session.OnUserStatus(1, 2, 3, "", "x\r\ny"); },
         {StatusLine(1, 2, 3), FailLine(2, 3, "x\\x0D\\x0Ay"), "start login 5s", kRetryLine});
}

// ---- status reports during a call ---------------------------------------------------------

// A report that leaves the account reachable (online again, a refusal, a logout under way)
// leaves the line to the call; only the call's end hands it to the account status.
TEST_F(VoiceLineSessionTest, StatusReportDuringACallLeavesTheLineToTheCall) {
    const struct {
        int oldStatus, newStatus, reason;
        Lines effects;
        LineState lineAfterCall;
    } cases[] = {
        {1, 1, 0, {StatusLine(1, 1, 0), "sink connect"}, LineState::LINE_IDLE},
        {1, 0, 1, {StatusLine(1, 0, 1), FailLine(0, 1), "start login 5s", kRetryLine}, LineState::LINE_INVALID},
        {1, 4, 0, {StatusLine(1, 4, 0), "start login 5s", kRetryLine}, LineState::LINE_INVALID},
    };
    ToOnline();
    uint32_t id = 100;
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.oldStatus) + " -> " + std::to_string(c.newStatus);
        ToIncomingCall(++id, "13800000010");
        const std::string sid = "S" + std::to_string(h.sessionIds);
        Step(name, [&] { session.OnUserStatus(c.oldStatus, c.newStatus, c.reason, ""); }, c.effects);
        EXPECT_EQ(session.GetLineState(), LineState::LINE_IN) << name;
        Step(name + ": callout", [&] { session.OnCallout(kDisplay, "13800000011", 1, 10); },
             {"sink conflict 2 8001 13800000010"});
        Step(name + ": termed", [&] { session.OnCallOver(id); },
             {InEnd(id, "13800000010", sid), "sink end @0 [" + sid + "] 13800000010 8001 in", "stop account"});
        EXPECT_EQ(session.GetLineState(), c.lineAfterCall) << name;
        session.OnUserStatus(c.newStatus, 1, 0, "");
        h.Take();
    }
}

// A lost link or the end of a logout during a call ends the call at once, reported under
// its session ID, the line going straight from the call to invalid; the call's own termed
// notice comes too late and matches nothing.
TEST_F(VoiceLineSessionTest, LostLinkOrLogoutEndDuringACallEndsIt) {
    const struct {
        int oldStatus, newStatus, reason;
        Lines after;  // after the end report
    } cases[] = {
        {1, 2, 3, {"stop account", "start login 5s", kRetryLine}},
        {4, 0, 0, {"stop account", "sink exit", "start login 5s", kRetryLine}},
    };
    ToOnline();
    uint32_t id = 50;
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.oldStatus) + " -> " + std::to_string(c.newStatus);
        ToIncomingCall(++id, "13800000005");
        const std::string sid = "S" + std::to_string(h.sessionIds);
        Lines expected = {StatusLine(c.oldStatus, c.newStatus, c.reason)};
        if (c.newStatus == 2) expected.push_back(FailLine(c.newStatus, c.reason));
        expected.insert(expected.end(), {InEnd(id, "13800000005", sid), "sink end @0 [" + sid + "] 13800000005 8001 in"});
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        Step(name, [&] { session.OnUserStatus(c.oldStatus, c.newStatus, c.reason, ""); }, expected);
        EXPECT_EQ(session.GetLineState(), LineState::LINE_INVALID) << name;
        EXPECT_EQ(session.GetPeerNumber(), "") << name;
        Step(name + ": the late termed notice", [&] { session.OnCallOver(id); }, {});
        session.OnUserStatus(0, 1, 0, "");
        h.Take();
    }
}

// A logout during a call, with the reports in either engine's order: the switch engine
// reports 1 -> 4, then 4 -> 0, and ends the call after that; the SIP engine ends the call
// between the two. Either way the end is reported once, before the wake, and the display
// outlives the logout until the call's end.
TEST_F(VoiceLineSessionTest, LogoutDuringACallReportsTheEndBeforeTheWake) {
    for (bool termedBeforeOffline : {false, true}) {
        const std::string name = termedBeforeOffline ? "sip" : "switch";
        ToOnline();
        ToIncomingCall(91, "13800000009");
        const std::string sid = "S" + std::to_string(h.sessionIds);
        const std::string end = "sink end @0 [" + sid + "] 13800000009 8001 in";
        Step(name + ": logout", [&] { session.OnLogout(); }, {"sdk logout", "stop account"});
        EXPECT_EQ(session.GetDisplay(), kDisplay) << name;
        Step(name + ": logging out leaves the call on the line", [&] { session.OnUserStatus(1, 4, 0, ""); },
             {StatusLine(1, 4, 0)});
        EXPECT_EQ(session.GetLineState(), LineState::LINE_IN) << name;
        if (termedBeforeOffline) {
            Step(name + ": termed", [&] { session.OnCallOver(91); },
                 {InEnd(91, "13800000009", sid), end});
            Step(name + ": logged out", [&] { session.OnUserStatus(4, 0, 0, ""); }, {StatusLine(4, 0, 0), "sink exit"});
        } else {
            Step(name + ": logged out", [&] { session.OnUserStatus(4, 0, 0, ""); },
                 {StatusLine(4, 0, 0), InEnd(91, "13800000009", sid), end, "sink exit"});
            Step(name + ": termed", [&] { session.OnCallOver(91); }, {});
        }
        EXPECT_EQ(session.GetLineState(), LineState::LINE_INVALID) << name;
        EXPECT_EQ(session.GetDisplay(), "") << name;
    }
}

// ---- the call-length limit -------------------------------------------------------------------

TEST(VoiceLineCallLimit, MinutesFromBalanceAndPrice) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double money, price;
        int32_t minutes;
    } cases[] = {
        {1, 1, 2},        // one paid minute plus the one begun
        {5, 2, 3},        // 2.5 truncated
        {0.9, 0.5, 2},    // 1.8 truncated
        {0.3, 0.1, 4},    // 2.9999999999999996 in binary: still three whole minutes
        {0.7, 0.1, 8},
        {0, 1, 1},
        {0.99, 1, 1},
        {-5, 1, 1},       // never below one minute
        {nan, 1, 1},
        {10, 0, 1440},    // unpriced: one day
        {10, -1, 1440},
        {10, nan, 1440},
        {10, inf, 1440},
        {0, 0, 1440},
        {525598, 1, 525599},
        {525599, 1, VoiceLineSession::kMaxCallMinutes},
        {1e300, 1e-300, VoiceLineSession::kMaxCallMinutes},  // quotient overflows to infinity
        {inf, 1, VoiceLineSession::kMaxCallMinutes},
        {4294967296.0, 1, VoiceLineSession::kMaxCallMinutes},  // past the 32-bit range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceLineSession::CallLimitMinutes(c.money, c.price), c.minutes)
            << "money " << c.money << " price " << c.price;
    }
    // The longest limit in seconds still fits a signed 32-bit count.
    EXPECT_LE(int64_t{VoiceLineSession::kMaxCallMinutes} * 60, int64_t{std::numeric_limits<int32_t>::max()});
}

// When the balance is used up the call is hung up; its end comes as for any call. The
// limit is armed once per call, from the price and balance of its command.
TEST_F(VoiceLineSessionTest, BalanceUsedUpHangsUpTheCall) {
    session.SetMinuteLength(CQvTime::milliSeconds(150));
    ToOnline();
    session.OnCallout(kDisplay, "13900000005", 1, 1);
    h.Take();
    Step("connected: two minutes", [&] { session.OnCallConnected(7); },
         {"I [ZURIModule] 呼叫连接建立 CallID = 7", "start account 300ms",
          "sdk session 7 S1",
          "I [ZURIModule] 8001外呼13900000005通话开始, CallID = 7 ReportCallID = S1",
          "sink start @0 [S1] 8001 13900000005 out"});
    Step("connected again: no second limit", [&] { session.OnCallConnected(7); },
         {"I [ZURIModule] 呼叫连接建立 CallID = 7",
          "sdk session 7 S2",
          "I [ZURIModule] 8001外呼13900000005通话开始, CallID = 7 ReportCallID = S2",
          "sink start @0 [S2] 8001 13900000005 out"});
    session.OnSendDtmf("S2", "55");
    h.Take();
    Step("not before the two minutes", [&] { h.Advance(CQvTime::milliSeconds(299)); }, {"fire dtmf", "sdk dtmf 7 5"});
    Step("used up: hung up, the digits dropped", [&] { h.Advance(CQvTime::milliSeconds(1)); },
         {"fire account", "stop dtmf", "sdk term 7"});
    Step("termed", [&] { session.OnCallOver(7); },
         {"I [ZURIModule] 8001 外呼13900000005通话结束, CallID = 7 ReportCallID = S2",
          "sink end @300 [S2] 8001 13900000005 out", "stop account"});
    session.OnCallout(kDisplay, "13900000006", 1, 0);
    h.Take();
    Step("the next call gets its own limit", [&] { session.OnCallConnected(7); },
         {"I [ZURIModule] 呼叫连接建立 CallID = 7", "start account 150ms",
          "sdk session 7 S3",
          "I [ZURIModule] 8001外呼13900000006通话开始, CallID = 7 ReportCallID = S3",
          "sink start @300 [S3] 8001 13900000006 out"});
}

// ---- DTMF ------------------------------------------------------------------------------------

// Digits go out one per 200 ms from the timer, never by waiting on the driving thread;
// a string that comes while another goes out follows it; a string of more than 64 digits
// is refused whole, and so is one that would make the backlog longer than 256.
TEST_F(VoiceLineSessionTest, DtmfPacingAndLimits) {
    ToOnline();
    ToIncomingCall(41, "13800000004");
    const std::string sent = "I [ZURIModule] 会话 CALLID = 41 ReportCallID = S1 中拨打数字键盘 number = ";
    Step("a string", [&] { session.OnSendDtmf("S1", "12"); }, {sent + "12", "sdk dtmf 41 1", "start dtmf 200ms"});
    Step("a second one meanwhile waits behind it", [&] { session.OnSendDtmf("S1", "3"); }, {sent + "3"});
    Step("200 ms", [&] { h.Advance(CQvTime::milliSeconds(200)); }, {"fire dtmf", "sdk dtmf 41 2"});
    Step("400 ms", [&] { h.Advance(CQvTime::milliSeconds(200)); }, {"fire dtmf", "sdk dtmf 41 3"});
    Step("600 ms: the pause after the last digit", [&] { h.Advance(CQvTime::milliSeconds(200)); },
         {"fire dtmf", "stop dtmf"});
    Step("64 digits are taken", [&] { session.OnSendDtmf("S1", std::string(64, '7')); },
         {sent + std::string(64, '7'), "sdk dtmf 41 7", "start dtmf 200ms"});
    Step("65 are refused whole", [&] { session.OnSendDtmf("S1", std::string(65, '7')); },
         {"E [ZURIModule] 会话 CALLID = 41 ReportCallID = S1 中拨打数字键盘号码过长, 共65位, 超过64位, 不予发送"});
    Step("the backlog up to 256", [&] {
        for (int i = 0; i < 3; ++i) session.OnSendDtmf("S1", std::string(64, '1'));
    },
         {sent + std::string(64, '1'), sent + std::string(64, '1'), sent + std::string(64, '1')});
    Step("one digit more makes 256", [&] { session.OnSendDtmf("S1", "9"); }, {sent + "9"});
    Step("beyond that a string is refused", [&] { session.OnSendDtmf("S1", "9"); },
         {"E [ZURIModule] 会话 CALLID = 41 ReportCallID = S1 待发送的数字键盘已有256位, 本次1位不予发送"});
    Step("after one more digit went out it fits", [&] {
        h.Advance(CQvTime::milliSeconds(200));
        session.OnSendDtmf("S1", "9");
    },
         {"fire dtmf", "sdk dtmf 41 7", sent + "9"});
}

// A hang-up, a logout, the call's end or the exit that comes while digits go out drops
// the rest at once: none follows it.
TEST_F(VoiceLineSessionTest, DigitsStillWaitingAreDropped) {
    const struct {
        const char* name;
        std::function<void(VoiceLineSession&)> event;
        Lines effects;
    } cases[] = {
        {"hang-up", [](VoiceLineSession& s) { s.OnCallOff("13800000004"); }, {"stop dtmf", "sdk term 41"}},
        {"logout", [](VoiceLineSession& s) { s.OnLogout(); }, {"stop dtmf", "sdk logout", "stop account"}},
        {"termed", [](VoiceLineSession& s) { s.OnCallOver(41); },
         {"stop dtmf", "I [ZURIModule] 13800000004 呼入8001通话结束, CallID = 41 ReportCallID = S1",
          "sink end @200 [S1] 13800000004 8001 in", "stop account"}},
        {"exit", [](VoiceLineSession& s) { s.OnExit(); }, {"stop account", "stop dtmf"}},
    };
    for (const auto& c : cases) {
        Harness h2;
        VoiceLineSession s(Settings(), h2, h2, [] { return std::string("S1"); });
        h2.Attach(&s);
        s.SetDialSink(&h2);
        s.OnLogin(kAccount, kPassword, kDisplay);
        s.OnUserStatus(0, 1, 0, "");
        s.OnCallIn(41, "13800000004");
        s.OnCallConnected(41);
        s.OnSendDtmf("S1", "0123456789");
        h2.Advance(CQvTime::milliSeconds(200));
        h2.Take();
        c.event(s);
        Lines got = h2.Take();
        EXPECT_EQ(got, c.effects) << c.name << "\ngot:\n" << Join(got);
        h2.Advance(CQvTime::seconds(10));
        got = h2.Take();
        for (const std::string& l : got) EXPECT_EQ(l.rfind("sdk dtmf", 0), std::string::npos) << c.name << ": " << l;
        // A stale expiry sends nothing either.
        s.OnTimer(VoiceTimer::Dtmf);
        EXPECT_EQ(h2.Take(), Lines{}) << c.name;
    }
}

}  // namespace

// What the status query reads of the line after each step of a call each way: the SDK's
// call ID from the start, the session ID and the connect time once connected, nothing
// after the end.
TEST_F(VoiceLineSessionTest, LineStatusFollowsTheCall) {
    struct Want {
        LineState state;
        const char* peer;
        uint32_t callId;
        const char* sessionId;
        bool connected;
    };
    const auto check = [&](const char* what, const Want& w) {
        const LineStatus s = session.GetLineStatus();
        EXPECT_EQ(w.state, s.state) << what;
        EXPECT_EQ(kDisplay, s.display) << what;
        EXPECT_EQ(w.peer, s.peer) << what;
        EXPECT_EQ(w.callId, s.sdkCallId) << what;
        EXPECT_EQ(w.sessionId, s.sessionId) << what;
        EXPECT_EQ(w.connected ? h.now : CQvTime(), s.connectedAt) << what;
    };
    ToOnline();
    check("online", {LineState::LINE_IDLE, "", 0, "", false});
    session.OnCallout(kDisplay, "13900000000", 1, 10);
    check("calling out", {LineState::LINE_OUT, "13900000000", 7, "", false});
    session.OnAlerting(7);
    check("ringing there", {LineState::LINE_OUT, "13900000000", 7, "", false});
    session.OnCallConnected(7);
    check("connected", {LineState::LINE_OUT, "13900000000", 7, "S1", true});
    session.OnCallOver(7);
    check("over", {LineState::LINE_IDLE, "", 0, "", false});

    session.OnCallIn(77, "13800000000");
    check("ringing here", {LineState::LINE_IN, "13800000000", 77, "", false});
    session.OnCallInAccept("13800000000", 1, 10);
    session.OnCallConnected(77);
    check("answered", {LineState::LINE_IN, "13800000000", 77, "S2", true});
    session.OnUserStatus(1, 2, 3, "");  // the account lost during the call
    session.OnCallOver(77);
    check("ended with the account lost", {LineState::LINE_INVALID, "", 0, "", false});
}
