// DialSession driven on the test thread through fake ports. Every step's effects are one
// transcript: timers armed and stopped, connects and closes, packets on the wire (decoded
// from their bytes, identifiers named U1, P1… in order of first sight), HTTP posts, calls
// on the voice line, queue hand-backs and log lines; each step's transcript is compared
// exactly.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "durezoviz/Logger.h"
#include "nginxcomm/DialSession.h"
#include "protocol/DialPackets.h"
#include "protocol/PacketFormat.h"

using DuRezoviz::CQvLogger;
using DuRezoviz::CQvTime;
using Lines = std::vector<std::string>;

namespace {

const char kUrl[] = "http://127.0.0.1:1/login";
const char kSuccess[] =
    "{\"status\":\"success\",\"data\":{\"company_id\":\"c100\",\"id6d\":\"600001\",\"ims\":\"1001\","
    "\"pwd\":\"pw9\",\"display\":\"8001\"}}";
const char kLoginBody[] = "{\"cmd\":\"login\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"state\":\"0\",\"relink\":false}";
const char kRelinkBody[] = "{\"cmd\":\"login\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"state\":\"0\",\"relink\":true}";

const char* TimerName(DialTimer t) {
    switch (t) {
    case DialTimer::Login:
        return "login";
    case DialTimer::Connect:
        return "connect";
    case DialTimer::Heartbeat:
        return "heartbeat";
    case DialTimer::Quit:
        break;
    }
    return "quit";
}

class Harness : public IDialTransport, public IDialTimers, public IDialHost, public IVoiceLine, public IDialJournal {
public:
    Harness() {
        m_logId = CQvLogger::addObserver([this](CQvLogger::Level level, const std::string& text) {
            std::lock_guard<std::mutex> g(m_logMutex);
            m_out.push_back((level == CQvLogger::LevelError ? "E " : level == CQvLogger::LevelWarn ? "W " : "I ") + text);
        });
    }
    ~Harness() override { CQvLogger::removeObserver(m_logId); }

    // What happened since the last call.
    Lines Take() {
        std::lock_guard<std::mutex> g(m_logMutex);
        Lines out;
        out.swap(m_out);
        return out;
    }
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> g(m_logMutex);
        m_out.push_back(s);
    }

    // 36-byte identifiers as U1, U2… (login UUIDs) and P1, P2… (packet IDs).
    std::string Name(const std::string& id, char kind) {
        auto it = m_names.find(id);
        if (it != m_names.end()) return it->second;
        int& n = kind == 'U' ? m_uuids : m_ids;
        return m_names[id] = kind + std::to_string(++n);
    }
    // direction/kind/status, login UUID, PacketID and body, read back from the wire bytes.
    std::string Render(const CQvDialPacketBase& p) {
        const uint8_t* w = p.GetWireData();
        EXPECT_EQ(p.GetWireSize(), DialWire::kHeaderSize + DialWire::GetU32(w + DialWire::kBodyLenOffset));
        EXPECT_EQ(DialWire::GetU32(w + DialWire::kHeaderLenOffset), 90u);
        auto text = [&](size_t off, size_t n) { return std::string(reinterpret_cast<const char*>(w) + off, n); };
        return std::to_string(DialWire::GetU16(w + DialWire::kDirectionOffset)) + "/" +
               std::to_string(DialWire::GetU16(w + DialWire::kBodyKindOffset)) + "/" +
               text(DialWire::kStatusOffset, 2) + " " + Name(text(DialWire::kLoginUuidOffset, 36), 'U') + " " +
               Name(text(DialWire::kPacketIdOffset, 36), 'P') + " " +
               text(DialWire::kHeaderSize, p.GetWireSize() - DialWire::kHeaderSize);
    }

    // IDialTransport
    // "connect" from the first domain, "connect from N" from any other.
    void Connect(size_t first) override { Record(first == 0 ? "connect" : "connect from " + std::to_string(first)); }
    void Send(const DialPacketPtr& packet) override {
        sent.push_back(packet);
        Record("send " + Render(*packet));
    }
    void Close() override { Record("close"); }
    // IDialTimers
    void Start(DialTimer t, int s) override { Record(std::string("start ") + TimerName(t) + " " + std::to_string(s)); }
    void Stop(DialTimer t) override { Record(std::string("stop ") + TimerName(t)); }
    void Restart(DialTimer t) override { Record(std::string("restart ") + TimerName(t)); }
    CQvTime Now() override { return now; }
    // IDialHost
    void RequeueLogin(const std::string& callid, const std::string& secret) override {
        Record("requeue login " + callid + " " + secret);
    }
    void QueueLogout(const std::string& callid, const std::string& secret) override {
        Record("queue logout " + callid + " " + secret);
    }
    void ExpectVoiceExit() override { Record("expect voice exit"); }
    bool WaitVoiceExit(int seconds) override {
        Record("wait voice exit " + std::to_string(seconds));
        return voiceExits;
    }
    // Deferred work runs at once unless the test holds it (holdDeferred), to run it later
    // with RunDeferred: what was queued before it runs first.
    void Defer(std::function<void()> fn) override {
        Record("defer");
        if (holdDeferred) {
            deferred.push_back(std::move(fn));
        } else {
            fn();
        }
    }
    void RunDeferred() {
        std::vector<std::function<void()>> run;
        run.swap(deferred);
        for (auto& fn : run) fn();
    }
    int HttpPost(const std::string& url, const std::string& body, std::string& answer,
                 std::string& cause) override {
        Record("http " + url + " " + body);
        cause = httpCause;
        if (http.empty()) return -5;
        std::pair<int, std::string> a = http.front();
        http.pop_front();
        answer = a.second;
        return a.first;
    }
    // IVoiceLine
    void Login(const std::string& account, const std::string& password, const std::string& display) override {
        Record("voice login " + account + " " + password + " " + display);
    }
    void Logout() override { Record("voice logout"); }
    void Callout(const std::string& caller, const std::string& callee, double price, double money) override {
        Record("voice callout " + caller + " " + callee + " " + Num(price) + " " + Num(money));
    }
    void SendDtmf(const std::string& sessionId, const std::string& number) override {
        Record("voice dtmf " + sessionId + " " + number);
    }
    void CallInAccept(const std::string& caller, double price, double money) override {
        Record("voice accept " + caller + " " + Num(price) + " " + Num(money));
    }
    void CallOff(const std::string& number) override { Record("voice calloff " + number); }
    LineState GetLineState() override { return line.state; }
    std::string GetPeerNumber() override { return line.peer; }
    std::string GetDisplay() override { return line.display; }
    LineSnapshot GetLineSnapshot() override { return line; }

    // IDialJournal
    std::vector<OpenSession> Recover() override {
        Record("journal recover");
        return recovered;
    }
    void Opened(const OpenSession& o) override {
        Record("journal open " + o.sessionId + " " + o.id6d + " " + o.companyId + " " + o.caller + " " + o.callee +
               " " + o.type);
    }
    void Closed(const std::string& sessionId) override { Record("journal close " + sessionId); }

    static std::string Num(double v) {
        std::ostringstream os;
        os << v;
        return os.str();
    }

    std::deque<std::pair<int, std::string>> http;
    std::string httpCause;  // the words HttpPost hands back with a failure
    bool voiceExits = true;
    bool holdDeferred = false;
    std::vector<std::function<void()>> deferred;
    CQvTime now = CQvTime::seconds(1000);  // the monotonic clock, moved by the test
    LineSnapshot line{LineState::LINE_IDLE, "8001", ""};
    std::vector<DialPacketPtr> sent;
    std::vector<OpenSession> recovered;  // what the journal holds from an earlier run

private:
    int m_logId;
    std::mutex m_logMutex;
    Lines m_out;
    std::map<std::string, std::string> m_names;
    int m_uuids = 0, m_ids = 0;
};

// Login command, HTTP success, voice online, connect expiry, connected: the login
// request is out and not answered.
void ToConnected(Harness& h, DialSession& s) {
    h.http.push_back({0, kSuccess});
    s.OnLoginCommand("agent1", "s3cret");
    s.OnTimer(DialTimer::Login);
    s.OnVoiceOnline();
    s.OnTimer(DialTimer::Connect);
    s.OnConnected();
}

std::string Join(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

class DialSessionTest : public ::testing::Test {
protected:
    DialSessionTest() : session(Settings(), h, h, h, &h) {}

    static DialSettings Settings() {
        DialSettings s;
        s.loginUrl = kUrl;
        s.loginInterval = 5;
        s.connectInterval = 4;
        s.heartbeatInterval = 6;
        return s;
    }

    // Each step: what it must cause, exactly and in order.
    void Step(const char* what, const std::function<void()>& event, const Lines& expected) {
        event();
        Lines got = h.Take();
        EXPECT_EQ(got, expected) << "step: " << what << "\ngot:\n" << Join(got) << "expected:\n" << Join(expected);
    }

    DialPacketPtr Last(const std::string& cmd) {
        for (auto it = h.sent.rbegin(); it != h.sent.rend(); ++it) {
            if ((*it)->GetBody().find("\"cmd\":\"" + cmd + "\"") != std::string::npos) return *it;
        }
        ADD_FAILURE() << "no " << cmd << " sent";
        return DialPacketPtr(new CQvDialPacketTloss(""));
    }
    // A packet from the server, through the poll and then the queue, as the module does.
    void Arrive(const DialPacketPtr& p) {
        if (session.OnPacket(p)) session.OnPacketArrival(p);
    }
    void Answer(const std::string& cmd) { Arrive(Last(cmd)->MakeResponse()); }
    // The server acknowledges every session report sent so far.
    void AnswerReports() {
        const std::vector<DialPacketPtr> sent = h.sent;
        for (const DialPacketPtr& p : sent) {
            if (p->GetBody().find("\"cmd\":\"session_") != std::string::npos) Arrive(p->MakeResponse());
        }
    }
    DialPacketPtr Request(const std::string& body, uint16_t kind = DialWire::kBodyKindObject, const char* status = "ok") {
        DialPacketPtr p(new CQvDialPacketBase());
        p->SetDirection(DialWire::kDirectionRequest);
        p->SetBodyKind(kind);
        p->SetStatus(status);
        p->SetBody(body);
        p->StampLoginUuid(Last("login")->GetLoginUuid());
        p->StampPacketId("99999999-0000-4000-8000-000000000001");
        p->Encode();
        return p;
    }

    // Login command → HTTP success → voice online → connected → login answered.
    void ToWorking() {
        ToConnected(h, session);
        Answer("login");
        h.Take();
        ASSERT_EQ(session.GetState(), DialSession::LoggedIn);
    }

    Harness h;
    DialSession session;
};

TEST_F(DialSessionTest, WorkingDayFromLoginToQuit) {
    h.http.push_back({-5, ""});
    h.http.push_back({0, kSuccess});
    Step("login command", [&] { session.OnLoginCommand("agent1", "s3cret"); }, {"start login 5"});
    Step("login service unreachable", [&] { session.OnTimer(DialTimer::Login); },
         {std::string("http ") + kUrl + " callid=agent1&callsecret=s3cret",
          std::string("I [CNginxCommModule] agent1登录") + kUrl + "的Post返回值-5",
          "E [CNginxCommModule] agent1登录服务请求失败: timed out (-5)"});
    EXPECT_EQ(session.GetState(), DialSession::Idle);
    Step("success", [&] { session.OnTimer(DialTimer::Login); },
         {std::string("http ") + kUrl + " callid=agent1&callsecret=s3cret",
          std::string("I [CNginxCommModule] agent1登录") + kUrl + "的Post返回值0",
          "I [CNginxCommModule] 登录服务请求恢复, 此前连续失败1次, 最后原因: timed out (-5)", "stop login",
          "voice login +1001 pw9 8001"});
    EXPECT_EQ(session.GetState(), DialSession::LoggedIn);
    Step("voice online", [&] { session.OnVoiceOnline(); }, {"start connect 4"});
    Step("connect expiry", [&] { session.OnTimer(DialTimer::Connect); }, {"connect"});
    Step("a second expiry while connecting", [&] { session.OnTimer(DialTimer::Connect); }, {});
    Step("connected", [&] { session.OnConnected(); },
         {std::string("send 1/1/ok U1 P1 ") + kLoginBody, "I [CNginxCommModule] 发送login请求"});
    Step("unanswered: the same request again", [&] { session.OnTimer(DialTimer::Connect); },
         {std::string("send 1/1/ok U1 P1 ") + kLoginBody, "I [CNginxCommModule] 发送login请求包"});
    Step("login answer", [&] { Answer("login"); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6"});
    Step("heartbeat", [&] { session.OnTimer(DialTimer::Heartbeat); },
         {"send 1/1/ok U1 P2 {\"cmd\":\"tget\"}"});
    Step("any server packet answers the heartbeats and restarts the wait", [&] { Answer("tget"); },
         {"restart heartbeat"});
    Step("call events", [&] {
        session.OnCallIn("13900001111", "8001");
        session.OnSessionStart(CallReport{"sess-1", "13900001111", "8001", CQvTime::seconds(1700000000), "in"});
        session.OnSessionEnd(CallReport{"sess-1", "13900001111", "8001", CQvTime::seconds(1700000061), "in"});
        session.OnAlerting("8001", "13900002222");
    },
         {"send 1/1/ok U1 P3 {\"cmd\":\"callin\",\"id6d\":\"600001\",\"caller\":\"13900001111\",\"callee\":\"8001\"}",
          "I [CNginxCommModule] 发送来电请求, caller = 13900001111callee = 8001",
          "send 1/1/ok U1 P4 {\"cmd\":\"session_start\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"sess-1\","
          "\"caller\":\"13900001111\",\"callee\":\"8001\",\"type\":\"in\",\"begin_time\":\"1700000000\"}",
          "I [CNginxCommModule] 发送会话开始请求, caller = 13900001111callee = 8001sessionid = sess-1type = inbegintime = 1700000000",
          "send 1/1/ok U1 P5 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"sess-1\","
          "\"caller\":\"13900001111\",\"callee\":\"8001\",\"type\":\"in\",\"end_time\":\"1700000061\"}",
          "I [CNginxCommModule] 发送会话结束请求, caller = 13900001111callee = 8001sessionid = sess-1type = inendtime = 1700000061",
          "send 1/1/ok U1 P6 {\"cmd\":\"session_alerting\",\"company_id\":\"c100\",\"id6d\":\"600001\",\"caller\":\"8001\",\"callee\":\"13900002222\"}",
          "I [CNginxCommModule] 发送振铃请求, caller = 8001callee = 13900002222"});
    Step("logout command", [&] { session.OnLogoutCommand("agent1", "s3cret"); },
         {"stop heartbeat", "expect voice exit", "voice logout", "wait voice exit 3", "I [CNginxCommModule] NginxComm等到CAAS正常退出",
          "defer", "start quit 3"});
    EXPECT_EQ(session.GetState(), DialSession::LoggingOut);
    Step("quit expiry sends the quit request", [&] { session.OnTimer(DialTimer::Quit); },
         {"I [CNginxCommModule] 发送quit主动退出请求, id6d = 600001 companyid = c100",
          "send 1/1/ok U1 P7 {\"cmd\":\"quit\",\"id6d\":\"600001\",\"company_id\":\"c100\"}"});
    Step("server requests are dropped while logging out", [&] { Arrive(Request("{\"cmd\":\"callout\"}")); }, {});
    Step("quit answer ends the session", [&] { Answer("quit"); },
         {"I [CNginxCommModule] 收到quit主动退出响应", "stop quit", "close"});
    EXPECT_EQ(session.GetState(), DialSession::Idle);
    Step("idle: every packet dropped", [&] { Arrive(Request("{\"cmd\":\"callout\"}")); }, {});
}

TEST_F(DialSessionTest, HttpAnswers) {
    const std::string post = std::string("http ") + kUrl + " callid=agent1&callsecret=s3cret";
    const std::string rc0 = std::string("I [CNginxCommModule] agent1登录") + kUrl + "的Post返回值0";
    const struct {
        const char* name;
        const char* answer;
        Lines after;  // after the post and its Info line
        int32_t state;
    } cases[] = {
        {"error with code and msg", "{\"status\":\"error\",\"code\":7,\"msg\":\"bad secret\"}",
         {"I [CNginxCommModule] 登录响应失败, code = 7 msg = bad secret", "stop login"}, DialSession::Idle},
        {"error without code or msg", "{\"status\":\"error\"}",
         {"I [CNginxCommModule] 登录响应失败, code = -1 msg = ", "stop login"}, DialSession::Idle},
        {"other status", "{\"status\":\"SUCCESS\"}", {}, DialSession::Idle},
        {"no status", "{\"data\":{}}", {"E [CNginxCommModule] 登录响应json串无status"}, DialSession::Idle},
        {"success without data", "{\"status\":\"success\"}", {"E [CNginxCommModule] 登录成功响应json串无data"},
         DialSession::Idle},
        {"success with a member missing",
         "{\"status\":\"success\",\"data\":{\"company_id\":\"c\",\"id6d\":\"6\",\"ims\":\"1\",\"pwd\":\"p\"}}",
         {"E [CNginxCommModule] 登录成功响应json串data无字符串字段 display"}, DialSession::Idle},
        {"a member of another JSON type",
         "{\"status\":\"success\",\"data\":{\"company_id\":7,\"id6d\":\"6\",\"ims\":\"1\",\"pwd\":\"p\",\"display\":\"d\"}}",
         {"E [CNginxCommModule] 登录成功响应json串data无字符串字段 company_id"}, DialSession::Idle},
        {"not JSON, password and secret masked", "{\"pwd\":\"pw9\" s3cret",
         {"E [CNginxCommModule] 解析登录Nginx返回json串失败, 返回json串为 : \r\n{\"pwd\":\"***\" ***"}, DialSession::Idle},
        {"ims with its plus kept",
         "{\"status\":\"success\",\"data\":{\"company_id\":\"c\",\"id6d\":\"6\",\"ims\":\"+1001\",\"pwd\":\"p\",\"display\":\"d\"}}",
         {"stop login", "voice login +1001 p d"}, DialSession::LoggedIn},
        {"empty ims", "{\"status\":\"success\",\"data\":{\"company_id\":\"c\",\"id6d\":\"6\",\"ims\":\"\",\"pwd\":\"p\",\"display\":\"d\"}}",
         {"stop login", "voice login + p d"}, DialSession::LoggedIn},
    };
    for (const auto& c : cases) {
        Harness hh;
        DialSession s(Settings(), hh, hh, hh, &hh);
        s.OnLoginCommand("agent1", "s3cret");
        hh.http.push_back({0, c.answer});
        hh.Take();
        s.OnTimer(DialTimer::Login);
        Lines expected = {post, rc0};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        Lines got = hh.Take();
        EXPECT_EQ(got, expected) << c.name << "\n" << Join(got);
        EXPECT_EQ(s.GetState(), c.state) << c.name;
    }
}

// A login URL with a password in it: the HTTP client refuses it (-1), and the log line of
// the attempt names the URL without the credentials.
TEST_F(DialSessionTest, CredentialsInTheLoginUrlStayOutOfTheLog) {
    DialSettings settings = Settings();
    settings.loginUrl = "http://agent:Pw%40d@127.0.0.1:8080/index.php?a=1";
    Harness hh;
    DialSession s(settings, hh, hh, hh, &hh);
    s.OnLoginCommand("agent1", "s3cret");
    hh.http.push_back({-1, ""});
    hh.Take();
    s.OnTimer(DialTimer::Login);
    const Lines expected = {"http " + settings.loginUrl + " callid=agent1&callsecret=s3cret",
                            "I [CNginxCommModule] agent1登录http://127.0.0.1:8080/index.php?a=1的Post返回值-1",
                            "E [CNginxCommModule] agent1登录服务请求失败: bad URL (-1)"};
    EXPECT_EQ(hh.Take(), expected);
}

// The login service failing attempt after attempt: every attempt keeps its Info line with
// the number, and the cause in words goes to the log at Error level once, when it first
// appears or changes (with the count of the one before), not once per retry; the first
// success after failures says so once, with the count. A new login starts afresh.
TEST_F(DialSessionTest, LoginServiceFailureCausesAreLoggedOncePerCause) {
    const std::string info = std::string("I [CNginxCommModule] agent1登录") + kUrl + "的Post返回值";
    const std::string failed = "E [CNginxCommModule] agent1登录服务请求失败: ";
    const struct {
        int rc;
        const char* cause;  // from the HTTP client; "" leaves the words to the number
        Lines log;          // after the Info line
    } attempts[] = {
        {-4, "connection refused or unreachable: Connection refused", {failed + "connection refused or unreachable: Connection refused (-4)"}},
        {-4, "connection refused or unreachable: Connection refused", {}},
        {-4, "connection refused or unreachable: Connection refused", {}},
        {-6, "TLS handshake or certificate check failed: certificate: hostname mismatch (X509 error 62)",
         {failed + "TLS handshake or certificate check failed: certificate: hostname mismatch (X509 error 62) (-6); "
                   "此前原因(connection refused or unreachable: Connection refused (-4))连续3次"}},
        {-6, "TLS handshake or certificate check failed: certificate: hostname mismatch (X509 error 62)", {}},
        {-503, "", {failed + "HTTP status 503 (-503); 此前原因(TLS handshake or certificate check failed: "
                             "certificate: hostname mismatch (X509 error 62) (-6))连续2次"}},
        {-5, "", {failed + "timed out (-5)"}},  // a cause seen once has no count
        {0, "", {"I [CNginxCommModule] 登录服务请求恢复, 此前连续失败7次, 最后原因: timed out (-5)"}},
    };
    Harness hh;
    DialSession s(Settings(), hh, hh, hh, &hh);
    s.OnLoginCommand("agent1", "s3cret");
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.rc);
        hh.http.push_back({a.rc, a.rc == 0 ? "{\"status\":\"error\"}" : ""});
        hh.httpCause = a.cause;
        hh.Take();
        s.OnTimer(DialTimer::Login);
        Lines got = hh.Take();
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[1], info + std::to_string(a.rc));
        Lines log;
        for (size_t i = 2; i < got.size(); ++i)
            if (got[i].compare(0, 2, "E ") == 0 || got[i].find("登录服务请求") != std::string::npos) log.push_back(got[i]);
        EXPECT_EQ(log, a.log) << Join(got);
    }
    // The error answer ended that login; the next one logs its first failure again.
    s.OnLoginCommand("agent1", "s3cret");
    hh.http.push_back({-4, ""});
    hh.httpCause = "";
    hh.Take();
    s.OnTimer(DialTimer::Login);
    Lines got = hh.Take();
    EXPECT_EQ(got.back(), failed + "connection refused or unreachable (-4)") << Join(got);
}

TEST_F(DialSessionTest, LoginCommandsDuringALoginOrLogout) {
    Step("first login", [&] { session.OnLoginCommand("agent1", "s3cret"); }, {"start login 5"});
    Step("second login waits", [&] { session.OnLoginCommand("agent2", "other"); }, {});
    h.http.push_back({0, "{\"status\":\"error\",\"code\":1}"});
    Step("the first fails: the second goes back to the queue", [&] { session.OnTimer(DialTimer::Login); },
         {std::string("http ") + kUrl + " callid=agent1&callsecret=s3cret",
          std::string("I [CNginxCommModule] agent1登录") + kUrl + "的Post返回值0",
          "I [CNginxCommModule] 登录响应失败, code = 1 msg = ", "stop login", "requeue login agent2 other"});
    Step("requeued login accepted", [&] { session.OnLoginCommand("agent2", "other"); }, {"start login 5"});
    Step("a third waits", [&] { session.OnLoginCommand("agent3", "x"); }, {});
    h.http.push_back({0, kSuccess});
    session.OnTimer(DialTimer::Login);
    Lines got = h.Take();
    EXPECT_EQ(got.back(), "requeue login agent3 x");
    Step("requeued while logged in: dropped", [&] { session.OnLoginCommand("agent3", "x"); }, {});
    Step("logout with another call id changes nothing", [&] { session.OnLogoutCommand("agent1", "s3cret"); }, {});
    h.voiceExits = false;
    Step("logout, voice exit not reported", [&] { session.OnLogoutCommand("agent2", "other"); },
         {"expect voice exit", "voice logout", "wait voice exit 3", "I [CNginxCommModule] NginxComm等到CAAS超时退出,请注意", "defer", "start quit 3"});
    Step("login during the logout waits", [&] { session.OnLoginCommand("agent4", "y"); }, {});
    Step("not connected: the first quit expiry ends it", [&] { session.OnTimer(DialTimer::Quit); },
         {"stop quit", "close", "requeue login agent4 y"});
    EXPECT_EQ(session.GetState(), DialSession::Idle);
}

TEST_F(DialSessionTest, HeartbeatSupervisionAndReconnect) {
    ToWorking();
    for (int i = 2; i <= 6; ++i) {
        Step("unanswered heartbeat", [&] { session.OnTimer(DialTimer::Heartbeat); },
             {"send 1/1/ok U1 P" + std::to_string(i) + " {\"cmd\":\"tget\"}"});
    }
    Step("five outstanding: reconnect", [&] { session.OnTimer(DialTimer::Heartbeat); },
         {"I [CNginxCommModule] 连续 4 未收到心跳响应, 启动重连流程", "close", "stop heartbeat", "start connect 4"});
    Step("connect fails", [&] {
        session.OnTimer(DialTimer::Connect);
        session.OnConnectFailed();
    }, {"connect"});
    Step("next expiry connects", [&] {
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
    }, {"connect", std::string("send 1/1/ok U1 P7 ") + kRelinkBody, "I [CNginxCommModule] 发送login请求"});
    DialPacketPtr oldLogin = Last("login");
    Step("the connection closes before the answer", [&] { session.OnClosed(); }, {});
    Step("reconnected: a new request", [&] {
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
    }, {"connect", std::string("send 1/1/ok U1 P8 ") + kRelinkBody, "I [CNginxCommModule] 发送login请求"});
    Step("the old connection's answer is ignored", [&] { Arrive(oldLogin->MakeResponse()); }, {});
    Step("the new one is taken", [&] { Answer("login"); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6"});
    Step("a close while working", [&] { session.OnClosed(); }, {"stop heartbeat", "start connect 4"});
}

// The connection breaks right after the login request went out, and the server's answer
// was read in the same poll as the close. Handled after the close, it must not stop the
// reconnect (a client that took it stopped its connect timer and stayed offline for ever).
TEST_F(DialSessionTest, LoginAnswerReadWithTheCloseDoesNotStopTheReconnect) {
    ToWorking();
    session.OnClosed();
    session.OnTimer(DialTimer::Connect);
    session.OnConnected();
    h.Take();
    DialPacketPtr answer = Last("login")->MakeResponse();
    ASSERT_TRUE(session.OnPacket(answer));
    Step("close in the same poll", [&] { session.OnClosed(); }, {});
    Step("the queued answer runs afterwards", [&] { session.OnPacketArrival(answer); }, {});
    Step("the connect timer still runs", [&] { session.OnTimer(DialTimer::Connect); }, {"connect"});
}

TEST_F(DialSessionTest, AnswersMustMatchBothIdentifiers) {
    ToConnected(h, session);
    h.Take();
    DialPacketPtr login = Last("login");
    auto variant = [&](bool sameId, bool sameUuid) {
        DialPacketPtr r = login->MakeResponse();
        if (!sameId) r->StampPacketId("11111111-2222-4333-8444-555555555555");
        if (!sameUuid) r->StampLoginUuid("66666666-7777-4888-8999-000000000000");
        r->Encode();
        return r;
    };
    Step("PacketID differs", [&] { Arrive(variant(false, true)); }, {});
    Step("login_uuid differs", [&] { Arrive(variant(true, false)); }, {});
    Step("both match", [&] { Arrive(variant(true, true)); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6"});

    session.OnLogoutCommand("agent1", "s3cret");
    session.OnTimer(DialTimer::Quit);
    h.Take();
    login = Last("quit");
    Step("quit answer with another PacketID", [&] { Arrive(variant(false, true)); }, {});
    Step("no answer by the next expiry", [&] { session.OnTimer(DialTimer::Quit); },
         {"I [CNginxCommModule] 超时未收到quit响应包,直接退出", "stop quit", "close"});
    EXPECT_EQ(session.GetState(), DialSession::Idle);
}

TEST_F(DialSessionTest, StatusNoIsAnsweredWithTlossAndStillHandled) {
    ToWorking();
    Step("a request with status no", [&] { Arrive(Request("{\"cmd\":\"senddtmf\"}", DialWire::kBodyKindObject, "no")); },
         {"restart heartbeat", "send 1/1/ok U1 P2 {\"cmd\":\"tloss\"}",
          "send 2/1/ok U1 P3 ", "I [CNginxCommModule] 发送响应包 PacketID = 99999999-0000-4000-8000-000000000001",
          "I [CNginxCommModule] 收到拨打数字键盘请求, session_id =  number = "});
    session.OnClosed();
    h.Take();
    Step("while disconnected: no tloss, no response, still handled",
         [&] { Arrive(Request("{\"cmd\":\"calloff\"}", DialWire::kBodyKindObject, "no")); },
         {"I [CNginxCommModule] 收到挂断请求, caller =  callee = "});
}

TEST_F(DialSessionTest, CalloutByAmountsAndLine) {
    const char* inConflict =
        "send 1/1/ok U1 P4 {\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"13900001111\",\"callee\":\"8001\",\"type\":\"in\"}";
    const char* outConflict =
        "send 1/1/ok U1 P4 {\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"8001\",\"callee\":\"13900001111\",\"type\":\"out\"}";
    const char* invalidConflict =
        "send 1/1/ok U1 P4 {\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"\",\"callee\":\"\",\"type\":\"invalid\"}";
    const struct {
        const char* name;
        LineState line;
        const char* amounts;
        Lines effects;    // after the acknowledgement, before any log line
        const char* logged;  // the request's log line: its amounts as read
        Lines lines;      // the log lines after the request's own
    } cases[] = {
        {"equal amounts", LineState::LINE_IDLE, ",\"price\":\"0.5\",\"money\":\"0.5\"", {"voice callout 021 138 0.5 0.5"},
         "price = 0.5 money = 0.5", {}},
        {"price above money", LineState::LINE_IDLE, ",\"price\":\"0.6\",\"money\":\"0.5\"", {}, "price = 0.6 money = 0.5", {}},
        {"no amounts", LineState::LINE_IDLE, "", {"voice callout 021 138 0 0"}, "price = 0 money = 0", {}},
        {"not-a-number price", LineState::LINE_IDLE, ",\"price\":\"nan\",\"money\":\"1\"", {}, "price = nan money = 1", {}},
        {"amounts of another JSON type", LineState::LINE_IDLE, ",\"price\":5,\"money\":1", {"voice callout 021 138 0 0"},
         "price = 0 money = 0", {}},
        {"incoming call holds the line", LineState::LINE_IN, ",\"price\":\"1\",\"money\":\"2\"", {inConflict},
         "price = 1 money = 2", {"I [CNginxCommModule] 上报线路被已有呼入占用冲突, caller = 13900001111 callee = 8001"}},
        {"outgoing call holds the line", LineState::LINE_OUT, ",\"price\":\"1\",\"money\":\"2\"", {outConflict},
         "price = 1 money = 2", {"I [CNginxCommModule] 上报线路被已有呼出占用冲突, caller = 8001 callee = 13900001111"}},
        {"voice account offline", LineState::LINE_INVALID, "", {invalidConflict}, "price = 0 money = 0",
         {"I [CNginxCommModule] 上报线路不可用冲突"}},
        {"busy line and too little money", LineState::LINE_IN, ",\"price\":\"3\",\"money\":\"2\"", {},
         "price = 3 money = 2", {}},
    };
    for (const auto& c : cases) {
        Harness hh;
        DialSession s(Settings(), hh, hh, hh, &hh);
        ToConnected(hh, s);
        DialPacketPtr login = hh.sent.back();
        DialPacketPtr answer = login->MakeResponse();
        if (s.OnPacket(answer)) s.OnPacketArrival(answer);
        s.OnTimer(DialTimer::Heartbeat);
        hh.Take();
        hh.line = LineSnapshot{c.line, "8001", c.line == LineState::LINE_IDLE ? "" : "13900001111"};
        DialPacketPtr req(new CQvDialPacketBase());
        req->SetDirection(DialWire::kDirectionRequest);
        req->SetBody(std::string("{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"138\"") + c.amounts + "}");
        req->StampLoginUuid(login->GetLoginUuid());
        req->StampPacketId("99999999-0000-4000-8000-000000000001");
        req->Encode();
        if (s.OnPacket(req)) s.OnPacketArrival(req);
        // The acknowledgement, then what the command does, then the lines: the call is
        // handed on before anything is written to the log.
        Lines want = {"restart heartbeat", "send 2/1/ok U1 P3 "};
        want.insert(want.end(), c.effects.begin(), c.effects.end());
        want.push_back("I [CNginxCommModule] 发送响应包 PacketID = 99999999-0000-4000-8000-000000000001");
        want.push_back(std::string("I [CNginxCommModule] 收到呼出请求, caller = 021 callee = 138 ") + c.logged);
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(hh.Take(), want) << c.name;
    }
}

TEST_F(DialSessionTest, CommandsByLineState) {
    ToWorking();
    const struct {
        const char* name;
        LineState line;
        const char* body;
        Lines voice;
    } cases[] = {
        {"dtmf on an outgoing call", LineState::LINE_OUT, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"12#\"}",
         {"voice dtmf s1 12#"}},
        {"dtmf on an incoming call", LineState::LINE_IN, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"9\"}",
         {"voice dtmf s1 9"}},
        {"dtmf on an idle line", LineState::LINE_IDLE, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"9\"}", {}},
        {"calloff of an incoming call names the caller", LineState::LINE_IN,
         "{\"cmd\":\"calloff\",\"caller\":\"139\",\"callee\":\"8001\"}", {"voice calloff 139"}},
        {"calloff of an outgoing call names the callee", LineState::LINE_OUT,
         "{\"cmd\":\"calloff\",\"caller\":\"8001\",\"callee\":\"138\"}", {"voice calloff 138"}},
        {"calloff on an idle line", LineState::LINE_IDLE, "{\"cmd\":\"calloff\",\"caller\":\"1\",\"callee\":\"2\"}", {}},
        {"callon with enough money, line not looked at", LineState::LINE_INVALID,
         "{\"cmd\":\"callon\",\"caller\":\"139\",\"callee\":\"8001\",\"price\":\"1\",\"money\":\"1\"}", {"voice accept 139 1 1"}},
        {"callon with too little money", LineState::LINE_IN,
         "{\"cmd\":\"callon\",\"caller\":\"139\",\"callee\":\"8001\",\"price\":\"2\",\"money\":\"1\"}", {}},
        {"quit for another agent", LineState::LINE_IDLE, "{\"cmd\":\"quit\",\"id6d\":\"600002\"}", {}},
        {"quit for this agent", LineState::LINE_IDLE, "{\"cmd\":\"quit\",\"id6d\":\"600001\"}", {"queue logout agent1 s3cret"}},
        {"cmd in another letter case", LineState::LINE_IDLE, "{\"cmd\":\"CALLOUT\"}", {}},
        {"an array of two commands", LineState::LINE_OUT,
         "[{\"cmd\":\"senddtmf\",\"session_id\":\"a\",\"number\":\"1\"},{\"cmd\":\"senddtmf\",\"session_id\":\"b\",\"number\":\"2\"}]",
         {"voice dtmf a 1", "voice dtmf b 2"}},
    };
    for (const auto& c : cases) {
        h.line = LineSnapshot{c.line, "8001", "139"};
        const bool array = c.body[0] == '[';
        Arrive(Request(c.body, array ? DialWire::kBodyKindArray : DialWire::kBodyKindObject));
        Lines got;
        for (const std::string& l : h.Take()) {
            if (l.rfind("voice ", 0) == 0 || l.rfind("queue ", 0) == 0) got.push_back(l);
        }
        EXPECT_EQ(got, c.voice) << c.name;
    }
}

TEST_F(DialSessionTest, BodiesThatAreNoCommand) {
    ToWorking();
    const std::string ack = "I [CNginxCommModule] 发送响应包 PacketID = 99999999-0000-4000-8000-000000000001";
    const struct {
        const char* name;
        std::string body;
        uint16_t kind;
        Lines after;    // the log lines after the acknowledgement's
        Lines effects = {};  // what the body does, before any log line
    } cases[] = {
        {"empty body", "", DialWire::kBodyKindObject, {"E [CNginxCommModule] 解析服务器请求json包体失败, json包体为 : \r\n"}},
        {"deep nesting, refused without harm", std::string(300000, '['), DialWire::kBodyKindObject,
         {"E [CNginxCommModule] 解析服务器请求json包体失败, json包体为 : \r\n" + std::string(300000, '[')}},
        {"no cmd", "{\"x\":1}", DialWire::kBodyKindObject, {"E [CNginxCommModule] 服务器请求包中json串无cmd字段"}},
        {"cmd not text", "{\"cmd\":5}", DialWire::kBodyKindObject, {"E [CNginxCommModule] 服务器请求包中json串无cmd字段"}},
        {"array kind with an object", "{\"cmd\":\"quit\"}", DialWire::kBodyKindArray,
         {"E [CNginxCommModule] 服务器请求包中json串无cmd字段"}},
        {"other body kind", "{\"cmd\":\"quit\",\"id6d\":\"600001\"}", 3, {}},
        {"object kind with an array", "[{\"cmd\":\"quit\"}]", DialWire::kBodyKindObject,
         {"E [CNginxCommModule] 服务器请求包中json串无cmd字段"}},
        {"unknown cmd", "{\"cmd\":\"dance\"}", DialWire::kBodyKindObject, {}},
        {"bad array elements are skipped", "[{\"x\":1},5,{\"cmd\":7},{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"104\"}]",
         DialWire::kBodyKindArray,
         {"E [CNginxCommModule] 服务器请求包中json串无cmd字段", "E [CNginxCommModule] 服务器请求包中json串无cmd字段",
          "E [CNginxCommModule] 服务器请求包中json串无cmd字段",
          "I [CNginxCommModule] 收到呼出请求, caller = 021 callee = 104 price = 0 money = 0"},
         {"voice callout 021 104 0 0"}},
    };
    for (const auto& c : cases) {
        Arrive(Request(c.body, c.kind));
        Lines got = h.Take();
        ASSERT_GE(got.size(), 3u) << c.name;
        EXPECT_EQ(got[1].substr(0, 7), "send 2/") << c.name;  // the acknowledgement goes out first
        got.erase(got.begin(), got.begin() + 2);
        Lines want = c.effects;  // then what the body does, then the lines
        want.push_back(ack);
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(got, want) << c.name;
    }
}

// Reports made while the server cannot take them: no connection, or a connection whose
// login is not answered yet. Moments (ringing, a conflict) are dropped with a warning, an
// incoming call is held while it rings (below); the start and end of sessions are held and sent in order, with their
// own times, right after the next login answer.
TEST_F(DialSessionTest, ReportsHeldUntilTheServerCanTakeThem) {
    ToWorking();
    session.OnClosed();
    h.Take();
    Step("moments are dropped, sessions held", [&] {
        session.OnCallIn("139", "8001");
        session.OnAlerting("8001", "138");
        session.OnCallConflict(LineSnapshot{LineState::LINE_IN, "8001", "139"});
        session.OnSessionStart(CallReport{"s1", "139", "8001", CQvTime::seconds(1700000000), "in"});
    },
         {"W [CNginxCommModule] 与服务器的连接未就绪, 暂存来电请求, caller = 139callee = 8001",
          "W [CNginxCommModule] 与服务器的连接未就绪, 丢弃振铃请求, caller = 8001callee = 138",
          "W [CNginxCommModule] 与服务器的连接未就绪, 丢弃线路冲突上报, type = in",
          "I [CNginxCommModule] 与服务器的连接未就绪, 暂存会话开始请求, sessionid = s1"});
    Step("connected, login not answered: still held", [&] {
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
        session.OnSessionEnd(CallReport{"s1", "139", "8001", CQvTime::seconds(1700000042), "in"});
        session.OnCallIn("137", "8001");
    },
         {"connect", std::string("send 1/1/ok U1 P2 ") + kRelinkBody, "I [CNginxCommModule] 发送login请求",
          "I [CNginxCommModule] 与服务器的连接未就绪, 暂存会话结束请求, sessionid = s1",
          "W [CNginxCommModule] 与服务器的连接未就绪, 暂存来电请求, caller = 137callee = 8001"});
    Step("login answered: the held reports go out in order, with the events' times", [&] { Answer("login"); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6",
          "send 1/1/ok U1 P3 {\"cmd\":\"session_start\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"begin_time\":\"1700000000\"}",
          "I [CNginxCommModule] 发送会话开始请求, caller = 139callee = 8001sessionid = s1type = inbegintime = 1700000000",
          "send 1/1/ok U1 P4 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"end_time\":\"1700000042\"}",
          "I [CNginxCommModule] 发送会话结束请求, caller = 139callee = 8001sessionid = s1type = inendtime = 1700000042"});
    Step("later reports go straight out", [&] { session.OnCallIn("136", "8001"); },
         {"send 1/1/ok U1 P5 {\"cmd\":\"callin\",\"id6d\":\"600001\",\"caller\":\"136\",\"callee\":\"8001\"}",
          "I [CNginxCommModule] 发送来电请求, caller = 136callee = 8001"});
}

// An incoming call the server has not acknowledged is told again after the next login
// answer while it still rings here: the connection it went out on may have died with it
// (a network change), or it was held while the server could not be told. Acknowledged,
// answered, over or ringing from someone else: not again.
TEST_F(DialSessionTest, AnUnacknowledgedCallInIsToldAgainWhileItRings) {
    const std::string callin = "{\"cmd\":\"callin\",\"id6d\":\"600001\",\"caller\":\"139\",\"callee\":\"8001\"}";
    const struct {
        const char* name;
        bool acknowledged;   // the server answered the first callin
        bool answered;       // the call was answered (its session started) before the reconnect
        LineSnapshot line;   // the line at the login answer
        bool toldAgain;
    } cases[] = {
        {"still ringing, never acknowledged", false, false, LineSnapshot{LineState::LINE_IN, "8001", "139"}, true},
        {"acknowledged before the connection died", true, false, LineSnapshot{LineState::LINE_IN, "8001", "139"}, false},
        {"answered meanwhile", false, true, LineSnapshot{LineState::LINE_IN, "8001", "139"}, false},
        {"the call is over", false, false, LineSnapshot{LineState::LINE_IDLE, "8001", ""}, false},
        {"another caller rings now", false, false, LineSnapshot{LineState::LINE_IN, "8001", "137"}, false},
    };
    for (const auto& c : cases) {
        Harness hh;
        DialSession s(Settings(), hh, hh, hh, &hh);
        ToConnected(hh, s);
        auto answer = [&](const std::string& cmd) {
            for (auto it = hh.sent.rbegin(); it != hh.sent.rend(); ++it) {
                if ((*it)->GetBody().find("\"cmd\":\"" + cmd + "\"") == std::string::npos) continue;
                DialPacketPtr p = (*it)->MakeResponse();
                if (s.OnPacket(p)) s.OnPacketArrival(p);
                return;
            }
            ADD_FAILURE() << c.name << ": no " << cmd << " sent";
        };
        answer("login");
        s.OnCallIn("139", "8001");
        if (c.acknowledged) answer("callin");
        if (c.answered) s.OnSessionStart(CallReport{"s1", "139", "8001", CQvTime::seconds(1700000000), "in"});
        s.OnClosed();
        s.OnTimer(DialTimer::Connect);
        s.OnConnected();
        hh.Take();
        hh.line = c.line;
        answer("login");
        int callins = 0;
        for (const std::string& l : hh.Take()) {
            if (l.rfind("send ", 0) == 0 && l.find(callin) != std::string::npos) ++callins;
        }
        EXPECT_EQ(callins, c.toldAgain ? 1 : 0) << c.name;
    }
}

TEST_F(DialSessionTest, HeldReportsAreBoundedAndEndWithTheSession) {
    ToWorking();
    session.OnClosed();
    h.Take();
    for (int i = 0; i < 65; ++i) {
        session.OnSessionEnd(CallReport{"s" + std::to_string(i), "139", "8001", CQvTime::seconds(i), "in"});
    }
    Lines got = h.Take();
    ASSERT_EQ(got.size(), 66u);
    EXPECT_EQ(got[64], "E [CNginxCommModule] 待发送的会话报告超过64条, 丢弃最早的一条, sessionid = s0");
    Step("logout while disconnected: what is held is lost, and said so", [&] {
        session.OnLogoutCommand("agent1", "s3cret");
        h.Take();
        session.OnTimer(DialTimer::Quit);
        got = h.Take();
    }, {});
    ASSERT_EQ(got.size(), 66u) << Join(got);
    EXPECT_EQ(got[0], "stop quit");
    EXPECT_EQ(got[1], "E [CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = s1");
    EXPECT_EQ(got[64], "E [CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = s64");
    EXPECT_EQ(got[65], "close");
    Step("a report after the session ended", [&] {
        session.OnSessionEnd(CallReport{"late", "139", "8001", CQvTime::seconds(1), "in"});
    }, {"E [CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = late"});
}

// A server that answers "no" to everything, its answers to our tloss included, must not
// get a tloss storm: at most one tloss per heartbeat interval on a connection, and none
// in answer to the answer to our own tloss.
TEST_F(DialSessionTest, TlossAtMostOncePerHeartbeatInterval) {
    ToWorking();
    auto no = [&](DialPacketPtr p) {
        p->SetStatus("no");
        p->Encode();
        Arrive(p);
    };
    Step("a heartbeat answered no", [&] {
        session.OnTimer(DialTimer::Heartbeat);
        no(Last("tget")->MakeResponse());
    }, {"send 1/1/ok U1 P2 {\"cmd\":\"tget\"}", "restart heartbeat", "send 1/1/ok U1 P3 {\"cmd\":\"tloss\"}"});
    Step("the answer to our tloss, also no", [&] { no(Last("tloss")->MakeResponse()); }, {"restart heartbeat"});
    Step("another no within the interval", [&] {
        h.now = h.now + CQvTime::seconds(5);
        no(Last("tget")->MakeResponse());
    },
         {"restart heartbeat",
          "W [CNginxCommModule] 收到状态为no的包, 本心跳周期内已发送tloss, 不再发送, PacketID = " + Last("tget")->GetPacketId()});
    Step("one interval later", [&] {
        h.now = h.now + CQvTime::seconds(1);
        no(Last("tget")->MakeResponse());
    }, {"restart heartbeat", "send 1/1/ok U1 P4 {\"cmd\":\"tloss\"}"});
    Step("a new connection may send one at once", [&] {
        session.OnClosed();
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
        Answer("login");
        h.Take();
        no(Last("tget")->MakeResponse());
    }, {"restart heartbeat", "send 1/1/ok U1 P6 {\"cmd\":\"tloss\"}"});
}

// A server that takes the connection and never answers the login: three resends, then the
// connection is given up and made again.
TEST_F(DialSessionTest, UnansweredLoginGivesTheConnectionUp) {
    ToConnected(h, session);
    h.Take();
    for (int i = 0; i < 3; ++i) {
        Step("resend", [&] { session.OnTimer(DialTimer::Connect); },
             {std::string("send 1/1/ok U1 P1 ") + kLoginBody, "I [CNginxCommModule] 发送login请求包"});
    }
    Step("the fourth expiry: again, beginning with the next domain", [&] { session.OnTimer(DialTimer::Connect); },
         {"E [CNginxCommModule] login请求重发3次仍未收到响应, 关闭连接并重新连接", "close", "connect from 1"});
    Step("connected again: a new request, counted afresh", [&] {
        session.OnConnected(1);
        session.OnTimer(DialTimer::Connect);
    },
         {std::string("send 1/1/ok U1 P2 ") + kLoginBody, "I [CNginxCommModule] 发送login请求",
          std::string("send 1/1/ok U1 P2 ") + kLoginBody, "I [CNginxCommModule] 发送login请求包"});
}

// Where each connect attempt begins in the domain list. A domain that takes the
// connection and leaves three resends unanswered sends the next attempt to the domain
// after it (the transport wraps past the end); every other reconnect begins where the
// last one did; a new session begins with the first domain.
TEST_F(DialSessionTest, ConnectAttemptsMoveOnFromADomainThatLeavesTheLoginUnanswered) {
    auto giveUp = [&] {
        for (int i = 0; i < 4; ++i) session.OnTimer(DialTimer::Connect);
    };
    const struct {
        const char* what;
        std::function<void()> event;
        const char* connect;  // the connect the event leads to ("" none)
    } steps[] = {
        {"the first attempt", [&] { ToConnected(h, session); }, "connect"},
        {"domain 0 leaves the login unanswered", giveUp, "connect from 1"},
        {"domain 2 takes it (1 refused) and leaves it unanswered", [&] {
             session.OnConnected(2);
             giveUp();
         }, "connect from 3"},
        {"domain 0 (wrapped) takes it and answers; the connection closes later", [&] {
             session.OnConnected(0);
             Answer("login");
             session.OnClosed();
             session.OnTimer(DialTimer::Connect);
         }, "connect from 3"},
        {"a failed attempt: the next one begins there too", [&] {
             session.OnConnectFailed();
             session.OnTimer(DialTimer::Connect);
         }, "connect from 3"},
        {"a new session after a logout begins with the first domain", [&] {
             session.OnConnected(0);
             Answer("login");
             session.OnLogoutCommand("agent1", "s3cret");
             session.OnTimer(DialTimer::Quit);
             Answer("quit");
             ToConnected(h, session);
         }, "connect"},
    };
    for (const auto& step : steps) {
        step.event();
        Lines connects;
        for (const std::string& line : h.Take())
            if (line.rfind("connect", 0) == 0) connects.push_back(line);
        EXPECT_EQ(connects, Lines{step.connect}) << step.what;
    }
}

// ---- The journal of open sessions ---------------------------------------------------

const char kStart1[] =
    "send 1/1/ok U1 P2 {\"cmd\":\"session_start\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
    "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"begin_time\":\"1700000000\"}";
const CallReport kReport1Start{"s1", "139", "8001", CQvTime::seconds(1700000000), "in"};
const CallReport kReport1End{"s1", "139", "8001", CQvTime::seconds(1700000042), "in"};

// A session is in the journal from just before its start goes out until just after its
// end went out; a call that never connected (no session id) never is.
TEST_F(DialSessionTest, TheJournalHoldsWhatTheServerWasToldHasStarted) {
    session.SetJournal(&h);
    ToWorking();
    Step("start", [&] { session.OnSessionStart(kReport1Start); },
         {"journal open s1 600001 c100 139 8001 in", kStart1,
          "I [CNginxCommModule] 发送会话开始请求, caller = 139callee = 8001sessionid = s1type = inbegintime = 1700000000"});
    Step("end", [&] { session.OnSessionEnd(kReport1End); },
         {"send 1/1/ok U1 P3 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"end_time\":\"1700000042\"}",
          "I [CNginxCommModule] 发送会话结束请求, caller = 139callee = 8001sessionid = s1type = inendtime = 1700000042",
          "journal close s1"});
    Step("an unanswered call's end", [&] { session.OnSessionEnd(CallReport{"", "8001", "138", CQvTime::seconds(5), "out"}); },
         {"send 1/1/ok U1 P4 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"\","
          "\"caller\":\"8001\",\"callee\":\"138\",\"type\":\"out\",\"end_time\":\"5\"}",
          "I [CNginxCommModule] 发送会话结束请求, caller = 8001callee = 138sessionid = type = outendtime = 5"});
    Step("a held start is journaled when it goes out", [&] {
        AnswerReports();  // the server had them all
        session.OnClosed();
        session.OnSessionStart(CallReport{"s2", "139", "8001", CQvTime::seconds(1700000100), "in"});
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
        h.Take();
        Answer("login");
    },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6", "journal open s2 600001 c100 139 8001 in",
          "send 1/1/ok U1 P6 {\"cmd\":\"session_start\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s2\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"begin_time\":\"1700000100\"}",
          "I [CNginxCommModule] 发送会话开始请求, caller = 139callee = 8001sessionid = s2type = inbegintime = 1700000100"});
}

// A session report the server has not acknowledged when its connection dies may have died
// with it: after the next login answer it goes out again, before what was held since, and
// a start is not journaled twice. An acknowledged one is not sent again.
TEST_F(DialSessionTest, UnacknowledgedReportsGoOutAgainAfterTheNextLoginAnswer) {
    session.SetJournal(&h);
    ToWorking();
    session.OnSessionStart(CallReport{"s0", "139", "8001", CQvTime::seconds(1699999000), "in"});
    session.OnSessionEnd(CallReport{"s0", "139", "8001", CQvTime::seconds(1699999010), "in"});
    AnswerReports();
    session.OnSessionStart(kReport1Start);
    session.OnClosed();  // its answer never came
    session.OnSessionEnd(kReport1End);
    session.OnTimer(DialTimer::Connect);
    session.OnConnected();
    h.Take();
    Step("login answered", [&] { Answer("login"); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6",
          "W [CNginxCommModule] 1条会话报告未获服务器确认, 重新发送",
          "send 1/1/ok U1 P6 {\"cmd\":\"session_start\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"begin_time\":\"1700000000\"}",
          "I [CNginxCommModule] 发送会话开始请求, caller = 139callee = 8001sessionid = s1type = inbegintime = 1700000000",
          "send 1/1/ok U1 P7 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"end_time\":\"1700000042\"}",
          "I [CNginxCommModule] 发送会话结束请求, caller = 139callee = 8001sessionid = s1type = inendtime = 1700000042",
          "journal close s1"});
    AnswerReports();
    Step("answered: nothing again after the next reconnect", [&] {
        session.OnClosed();
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
        h.Take();
        Answer("login");
    },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6"});
}

// What a crashed run left open: ended at this run's start, with what their start carried,
// right after the next login answer (not before it, and once), then cleared.
TEST_F(DialSessionTest, SessionsACrashedRunLeftOpenEndAfterTheNextLoginAnswer) {
    h.recovered = {OpenSession{"old1", "600009", "c9", "8009", "138", "out"},
                   OpenSession{"old2", "600009", "c9", "137", "8009", "in"}};
    session.SetJournal(&h);
    Step("recovered at the start", [&] { session.RecoverSessions(CQvTime::seconds(1800000000)); }, {"journal recover"});
    ToConnected(h, session);
    for (const std::string& line : h.Take()) EXPECT_EQ(line.find("session_end"), std::string::npos) << line;
    Step("login answered", [&] { Answer("login"); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6",
          "send 1/1/ok U1 P2 {\"cmd\":\"session_end\",\"id6d\":\"600009\",\"company_id\":\"c9\",\"session_id\":\"old1\","
          "\"caller\":\"8009\",\"callee\":\"138\",\"type\":\"out\",\"end_time\":\"1800000000\"}",
          "I [CNginxCommModule] 发送遗留会话结束请求, caller = 8009callee = 138sessionid = old1type = outendtime = 1800000000",
          "journal close old1",
          "send 1/1/ok U1 P3 {\"cmd\":\"session_end\",\"id6d\":\"600009\",\"company_id\":\"c9\",\"session_id\":\"old2\","
          "\"caller\":\"137\",\"callee\":\"8009\",\"type\":\"in\",\"end_time\":\"1800000000\"}",
          "I [CNginxCommModule] 发送遗留会话结束请求, caller = 137callee = 8009sessionid = old2type = inendtime = 1800000000",
          "journal close old2"});
    Step("the next connection's login answer: nothing more", [&] {
        session.OnClosed();
        session.OnTimer(DialTimer::Connect);
        session.OnConnected();
        h.Take();
        Answer("login");
    }, {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6"});
}

// The end of a session whose start went out, when its login session is over before the end
// can go out (held while disconnected and dropped by the logout, or reported after it): it
// goes out after the next login answer with its own time and account. An end whose start
// never went out is dropped as before.
TEST_F(DialSessionTest, AnEndThatMissesItsLoginSessionGoesOutAfterTheNext) {
    session.SetJournal(&h);
    ToWorking();
    session.OnSessionStart(kReport1Start);
    session.OnSessionStart(CallReport{"s2", "139", "8001", CQvTime::seconds(1700000050), "in"});
    session.OnClosed();
    session.OnSessionStart(CallReport{"s3", "139", "8001", CQvTime::seconds(1700000060), "in"});
    session.OnSessionEnd(kReport1End);
    session.OnSessionEnd(CallReport{"s3", "139", "8001", CQvTime::seconds(1700000070), "in"});
    session.OnLogoutCommand("agent1", "s3cret");
    h.Take();
    Step("logout while disconnected", [&] { session.OnTimer(DialTimer::Quit); },
         {"stop quit", "E [CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = s3",
          "I [CNginxCommModule] 会话结束请求留待下次登录后发送, sessionid = s1",
          "E [CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = s3", "close"});
    Step("a later end of a started session", [&] {
        session.OnSessionEnd(CallReport{"s2", "139", "8001", CQvTime::seconds(1700000080), "in"});
    }, {"I [CNginxCommModule] 会话结束请求留待下次登录后发送, sessionid = s2"});
    h.http.push_back({0, "{\"status\":\"success\",\"data\":{\"company_id\":\"c200\",\"id6d\":\"600002\",\"ims\":\"1002\","
                         "\"pwd\":\"pw\",\"display\":\"8002\"}}"});
    session.OnLoginCommand("agent2", "other");
    session.OnTimer(DialTimer::Login);
    session.OnVoiceOnline();
    session.OnTimer(DialTimer::Connect);
    session.OnConnected();
    h.Take();
    Step("another agent's login answered", [&] { Answer("login"); },
         {"I [CNginxCommModule] 收到login响应", "stop connect", "start heartbeat 6",
          "send 1/1/ok U2 P5 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s1\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"end_time\":\"1700000042\"}",
          "I [CNginxCommModule] 发送遗留会话结束请求, caller = 139callee = 8001sessionid = s1type = inendtime = 1700000042",
          "journal close s1",
          "send 1/1/ok U2 P6 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s2\","
          "\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\",\"end_time\":\"1700000080\"}",
          "I [CNginxCommModule] 发送遗留会话结束请求, caller = 139callee = 8001sessionid = s2type = inendtime = 1700000080",
          "journal close s2"});
}

// A call cut by a logout: the voice line queues the call's end before it reports the
// logout that wakes the session's wait. The quit timer starts behind that report, so the
// server gets the end before the quit request.
TEST_F(DialSessionTest, ALogoutCutsACallItsEndGoesOutBeforeTheQuit) {
    ToWorking();
    h.holdDeferred = true;
    Step("logout", [&] { session.OnLogoutCommand("agent1", "s3cret"); },
         {"stop heartbeat", "expect voice exit", "voice logout", "wait voice exit 3", "I [CNginxCommModule] NginxComm等到CAAS正常退出", "defer"});
    Step("the call's end, queued during the wait", [&] {
        session.OnSessionEnd(CallReport{"s9", "8001", "138", CQvTime::seconds(1700000100), "out"});
    },
         {"send 1/1/ok U1 P2 {\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"s9\","
          "\"caller\":\"8001\",\"callee\":\"138\",\"type\":\"out\",\"end_time\":\"1700000100\"}",
          "I [CNginxCommModule] 发送会话结束请求, caller = 8001callee = 138sessionid = s9type = outendtime = 1700000100"});
    Step("then the quit timer starts", [&] { h.RunDeferred(); }, {"start quit 3"});
    Step("and the quit request follows", [&] { session.OnTimer(DialTimer::Quit); },
         {"I [CNginxCommModule] 发送quit主动退出请求, id6d = 600001 companyid = c100",
          "send 1/1/ok U1 P3 {\"cmd\":\"quit\",\"id6d\":\"600001\",\"company_id\":\"c100\"}"});
}

// A request read in the same poll as a logout command runs after the logout: it is
// dropped then as it would have been on arrival.
TEST_F(DialSessionTest, RequestHandledAfterALogoutIsDropped) {
    ToWorking();
    DialPacketPtr req = Request("{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"138\"}");
    ASSERT_TRUE(session.OnPacket(req));
    session.OnLogoutCommand("agent1", "s3cret");
    h.Take();
    Step("the queued request", [&] { session.OnPacketArrival(req); }, {});
}

TEST_F(DialSessionTest, ByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    h.http.push_back({0, bom + kSuccess});
    session.OnLoginCommand("agent1", "s3cret");
    session.OnTimer(DialTimer::Login);
    EXPECT_EQ(session.GetState(), DialSession::LoggedIn) << "one leading mark is accepted";
    session.OnVoiceOnline();
    session.OnTimer(DialTimer::Connect);
    session.OnConnected();
    Answer("login");
    h.Take();
    const std::string dtmf = "{\"cmd\":\"senddtmf\",\"session_id\":\"s\",\"number\":\"1\"}";
    h.line.state = LineState::LINE_OUT;
    const struct {
        const char* name;
        std::string body;
        bool runs;
    } cases[] = {
        {"one mark", bom + dtmf, true},
        {"a stray 0xBF", "\xBF" + dtmf, false},
        {"a stray 0xEF", "\xEF" + dtmf, false},
        {"two marks", bom + bom + dtmf, false},
    };
    for (const auto& c : cases) {
        Arrive(Request(c.body));
        Lines got = h.Take();
        bool ran = false, refused = false;
        for (const std::string& l : got) {
            ran |= l == "voice dtmf s 1";
            refused |= l.rfind("E [CNginxCommModule] 解析服务器请求json包体失败", 0) == 0;
        }
        EXPECT_EQ(ran, c.runs) << c.name << "\n" << Join(got);
        EXPECT_EQ(refused, !c.runs) << c.name;
    }
    Harness hh;
    DialSession s(Settings(), hh, hh, hh, &hh);
    hh.http.push_back({0, "\xBF" + std::string(kSuccess)});
    s.OnLoginCommand("agent1", "s3cret");
    s.OnTimer(DialTimer::Login);
    EXPECT_EQ(s.GetState(), DialSession::Idle) << "a stray byte before a login answer is not JSON";
}

// Peer text reaches the log escaped: a peer cannot write a line of its own.
TEST_F(DialSessionTest, PeerTextInTheLogIsEscaped) {
    h.http.push_back({0, "{\"status\":\"error\",\"code\":1,\"msg\":\"no\\r\\n2026-01-01 [info] forged\"}"});
    Step("a login service message with a line break", [&] {
        session.OnLoginCommand("agent1", "s3cret");
        session.OnTimer(DialTimer::Login);
    },
         {"start login 5", std::string("http ") + kUrl + " callid=agent1&callsecret=s3cret",
          std::string("I [CNginxCommModule] agent1登录") + kUrl + "的Post返回值0",
          "I [CNginxCommModule] 登录响应失败, code = 1 msg = no\\x0D\\x0A2026-01-01 [info] forged", "stop login"});
    ToWorking();
    Arrive(Request("{\"cmd\":\"calloff\",\"caller\":\"1\\n\\u001b[2J\",\"callee\":\"\xFF\xC3\"}"));
    Lines got = h.Take();
    ASSERT_EQ(got.size(), 4u) << Join(got);
    EXPECT_EQ(got[3], "I [CNginxCommModule] 收到挂断请求, caller = 1\\x0A\\x1B[2J callee = \xEF\xBF\xBD\xEF\xBF\xBD");
    Arrive(Request("garbage\r\nE forged line \x7F"));
    got = h.Take();
    ASSERT_EQ(got.size(), 4u) << Join(got);
    EXPECT_EQ(got[3], "E [CNginxCommModule] 解析服务器请求json包体失败, json包体为 : \r\ngarbage\\x0D\\x0AE forged line \\x7F");
}

// The voice line found the line taken after the dial module had seen it free: the
// conflict goes out from the line as the voice line saw it.
TEST_F(DialSessionTest, ConflictReportedByTheVoiceLine) {
    ToWorking();
    Step("incoming call won the race", [&] { session.OnCallConflict(LineSnapshot{LineState::LINE_IN, "8001", "139"}); },
         {"send 1/1/ok U1 P2 {\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"139\",\"callee\":\"8001\",\"type\":\"in\"}",
          "I [CNginxCommModule] 上报线路被已有呼入占用冲突, caller = 139 callee = 8001"});
    Step("account went offline", [&] { session.OnCallConflict(LineSnapshot{LineState::LINE_INVALID, "8001", ""}); },
         {"send 1/1/ok U1 P3 {\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"\",\"callee\":\"\",\"type\":\"invalid\"}",
          "I [CNginxCommModule] 上报线路不可用冲突"});
    Step("an idle line holds nothing", [&] { session.OnCallConflict(LineSnapshot{LineState::LINE_IDLE, "8001", ""}); }, {});
}

// A logout while a connect attempt is under way gives the attempt up at once; its late
// outcome changes nothing.
TEST_F(DialSessionTest, LogoutDuringAConnectAttempt) {
    h.http.push_back({0, kSuccess});
    session.OnLoginCommand("agent1", "s3cret");
    session.OnTimer(DialTimer::Login);
    session.OnVoiceOnline();
    session.OnTimer(DialTimer::Connect);
    h.Take();
    Step("logout", [&] { session.OnLogoutCommand("agent1", "s3cret"); },
         {"stop connect", "close", "expect voice exit", "voice logout", "wait voice exit 3", "I [CNginxCommModule] NginxComm等到CAAS正常退出",
          "defer", "start quit 3"});
    Step("a late outcome", [&] { session.OnConnected(); }, {});
    Step("quit expiry: not connected, the session ends", [&] { session.OnTimer(DialTimer::Quit); },
         {"stop quit", "close"});
    Step("exit stops nothing more", [&] { session.OnExit(); }, {});
}

TEST_F(DialSessionTest, ExitStopsEveryTimer) {
    ToWorking();
    session.OnClosed();
    h.Take();
    Step("exit", [&] { session.OnExit(); }, {"stop connect"});
    Step("an expiry already on its way does nothing", [&] { session.OnTimer(DialTimer::Connect); }, {});
}

TEST_F(DialSessionTest, IntervalOfZeroOrBelowActsAsOneSecond) {
    DialSettings settings = Settings();
    settings.loginInterval = 0;
    settings.connectInterval = -3;
    DialSession s(settings, h, h, h, &h);
    h.http.push_back({0, kSuccess});
    Step("login", [&] { s.OnLoginCommand("a", "b"); }, {"start login 1"});
    s.OnTimer(DialTimer::Login);
    h.Take();
    Step("voice online", [&] { s.OnVoiceOnline(); }, {"start connect 1"});
}

}  // namespace

// What the status query reads of the session after each event of a working day with its
// faults: the connection's flags, the server's last answer and the last error in words.
TEST_F(DialSessionTest, StatusFollowsTheSession) {
    struct Want {
        int32_t state;
        bool connecting, connected, loginAnswered, relink;
        int64_t lastAnswerS;  // on the harness's clock; 0: none
        const char* lastError;
        int64_t lastErrorS;
    };
    const auto check = [&](const char* what, const Want& w) {
        const DialStatus s = session.GetStatus();
        EXPECT_EQ(w.state, s.state) << what;
        EXPECT_EQ(w.connecting, s.connecting) << what;
        EXPECT_EQ(w.connected, s.connected) << what;
        EXPECT_EQ(w.loginAnswered, s.loginAnswered) << what;
        EXPECT_EQ(w.relink, s.relink) << what;
        EXPECT_EQ(CQvTime::seconds(w.lastAnswerS), s.lastAnswer) << what;
        EXPECT_EQ(w.lastError, s.lastError) << what;
        EXPECT_EQ(CQvTime::seconds(w.lastErrorS), s.lastErrorAt) << what;
    };
    const std::string refused = "the login service refused the login: code 3, bad \\x01secret";
    check("before login", {0, false, false, false, false, 0, "", 0});

    h.http.push_back({-5, ""});
    h.http.push_back({0, "{\"status\":\"error\",\"code\":3,\"msg\":\"bad \\u0001secret\"}"});
    session.OnLoginCommand("agent1", "s3cret");
    session.OnTimer(DialTimer::Login);
    check("login service unreachable", {0, false, false, false, false, 0,
                                        "the login service failed: timed out (HTTP result -5)", 1000});
    h.now = CQvTime::seconds(1001);
    session.OnTimer(DialTimer::Login);
    check("login refused", {0, false, false, false, false, 0, refused.c_str(), 1001});

    h.now = CQvTime::seconds(1002);
    ToConnected(h, session);
    check("connected, login unanswered", {1, false, true, false, false, 0, refused.c_str(), 1001});
    h.now = CQvTime::seconds(1003);
    Answer("login");
    check("login answered", {1, false, true, true, true, 1003, refused.c_str(), 1001});
    h.now = CQvTime::seconds(1010);
    Answer("login");  // any packet of the server counts as its answer
    check("a later packet", {1, false, true, true, true, 1010, refused.c_str(), 1001});

    h.now = CQvTime::seconds(1020);
    session.OnClosed();
    check("closed by the server", {1, false, false, false, true, 0, "the connection to the dial server closed", 1020});
    session.OnTimer(DialTimer::Connect);
    check("connecting again", {1, true, false, false, true, 0, "the connection to the dial server closed", 1020});
    h.now = CQvTime::seconds(1021);
    session.OnConnectFailed();
    check("no domain took it", {1, false, false, false, true, 0, "no configured dial server domain took the connection", 1021});
}
