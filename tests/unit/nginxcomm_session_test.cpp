// needs-sims: login dial
// CNginxCommModule with real sockets against the dial server simulator: login request and
// heartbeats on the wire, a reconnect after a real close or an oversize body, answers
// matched across a real connection, the quit on logout. (The state machine itself, case
// by case, is in the dial session's own tests.)
#include "nginxcomm_test_support.h"

using namespace dialtest;

namespace {

auto* const kNetEnv = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

const char kReconnectLine[] = "[CNginxCommModule] 连续 4 未收到心跳响应, 启动重连流程";
const char kLoginAnswered[] = "[CNginxCommModule] 收到login响应";
const char kQuitAnswered[] = "[CNginxCommModule] 收到quit主动退出响应";
const char kQuitTimedOut[] = "[CNginxCommModule] 超时未收到quit响应包,直接退出";

std::string LoginBody(const char* state, bool relink) {
    return std::string("{\"cmd\":\"login\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"state\":\"") + state +
           "\",\"relink\":" + (relink ? "true" : "false") + "}";
}

int RecordCount(std::vector<DialRecord> recs) { return static_cast<int>(recs.size()); }

using NginxCommSession = DialModuleTest;

TEST_F(NginxCommSession, LogsInOnTheServerThenHeartbeats) {
    LoginAndConnect();
    DialRecord loginReq = WaitDial("cmd=login");
    EXPECT_EQ(loginReq.body, LoginBody("0", false));
    EXPECT_EQ(loginReq.loginUuid.size(), 36u);
    EXPECT_EQ(loginReq.packetId.size(), 36u);
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 发送login请求"));

    DialRecord hb = WaitDial("cmd=tget");
    EXPECT_EQ(hb.body, "{\"cmd\":\"tget\"}");
    EXPECT_EQ(hb.loginUuid, loginReq.loginUuid);
    EXPECT_EQ(hb.direction, 1);
    // Answered heartbeats go on without a reconnect.
    DialRecord hb3 = WaitDial("cmd=tget", 3);
    EXPECT_EQ(hb3.conn, loginReq.conn);
    EXPECT_FALSE(log.Has(kReconnectLine));
}

TEST_F(NginxCommSession, LoginStateTextFollowsTheLine) {
    const struct {
        LineState line;
        const char* state;
    } cases[] = {{LineState::LINE_IDLE, "0"}, {LineState::LINE_IN, "1"}, {LineState::LINE_OUT, "1"}, {LineState::LINE_INVALID, "1"}};
    for (const auto& c : cases) {
        dial->Must("clear");
        size_t answered = log.Count(kLoginAnswered);
        voice.lineState = c.line;
        module->PostLogin(kCallId, kSecret);
        ASSERT_TRUE(log.WaitFor(kLoginAnswered, answered + 1)) << static_cast<int>(c.line);
        EXPECT_EQ(WaitDial("cmd=login").body, LoginBody(c.state, false)) << static_cast<int>(c.line);
        module->PostLogout(kCallId, kSecret);
        ASSERT_TRUE(WaitUntil([&] { return module->GetState() == CNginxCommModule::Idle; })) << static_cast<int>(c.line);
    }
}

TEST_F(NginxCommSession, ClosedConnectionReconnectsAndOldLoginAnswerIsIgnored) {
    LoginAndConnect();
    DialRecord firstLogin = WaitDial("cmd=login");
    dial->Must("refuse-logins on");
    dial->Must("drop");
    DialRecord relogin = WaitDial("cmd=login", 2);
    ASSERT_GE(relogin.index, 0);
    EXPECT_EQ(relogin.body, LoginBody("0", true));
    EXPECT_NE(relogin.packetId, firstLogin.packetId);

    // The answer to the previous connection's request does not match the new one.
    SendCommand("", "direction=2 id=" + firstLogin.packetId + " uuid=" + firstLogin.loginUuid);
    Command("{\"cmd\":\"noop\"}");
    EXPECT_EQ(log.Count(kLoginAnswered), 1u);
    SendCommand("", "direction=2 id=" + relogin.packetId + " uuid=" + relogin.loginUuid);
    ASSERT_TRUE(log.WaitFor(kLoginAnswered, 2));
}

TEST_F(NginxCommSession, OversizeBodyClosesTheConnectionAndReconnects) {
    LoginAndConnect();
    // A request header announcing a 2 MiB body: the stream is dropped, not buffered.
    std::string header = "0000005a01000000" + std::string(144, '3') + "0001" + "0001" + "6f6b" + "00200000";
    dial->Must("raw " + header + "7b7d");
    DialRecord relogin = WaitDial("cmd=login", 2);
    ASSERT_GE(relogin.index, 0);
    EXPECT_EQ(relogin.body, LoginBody("0", true));
    ASSERT_TRUE(log.WaitFor(kLoginAnswered, 2));
    EXPECT_EQ(module->GetState(), CNginxCommModule::LoggedIn);
}

TEST_F(NginxCommSession, LoginAnswerMustMatchBothIdentifiers) {
    dial->Must("refuse-logins on");
    module->PostLogin(kCallId, kSecret);
    DialRecord req = WaitDial("cmd=login");
    ASSERT_GE(req.index, 0);
    const std::string otherUuid = "00000000-0000-4000-8000-000000000000";
    const std::string otherId = "11111111-1111-4111-8111-111111111111";
    SendCommand("", "direction=2 id=" + req.packetId + " uuid=" + otherUuid);
    SendCommand("", "direction=2 id=" + otherId + " uuid=" + req.loginUuid);
    Command("{\"cmd\":\"noop\"}");  // handled after both answers
    EXPECT_FALSE(log.Has(kLoginAnswered));
    EXPECT_EQ(RecordCount(DialRecordsWithCmd("tget")), 0);

    SendCommand("", "direction=2 id=" + req.packetId + " uuid=" + req.loginUuid);
    ASSERT_TRUE(log.WaitFor(kLoginAnswered));
    EXPECT_GE(WaitDial("cmd=tget").index, 0);
}

TEST_F(NginxCommSession, StatusNoIsAnsweredWithTlossAndStillHandled) {
    LoginAndConnect();
    std::string id = SendCommand("{\"cmd\":\"noop\"}", "status=no");
    DialRecord tloss = WaitDial("cmd=tloss");
    ASSERT_GE(tloss.index, 0);
    EXPECT_EQ(tloss.body, "{\"cmd\":\"tloss\"}");
    EXPECT_EQ(tloss.direction, 1);
    EXPECT_GE(WaitDial("direction=2 packet_id=" + id).index, 0);
    // A request with status "ok" brings no tloss.
    Command("{\"cmd\":\"noop\"}");
    EXPECT_EQ(RecordCount(DialRecordsWithCmd("tloss")), 1);
}

// The voice line's report of its logout counts whether it comes after the dial module
// began to wait for it or before (a quick voice line): either way no time-out.
class NginxCommLogout : public NginxCommSession, public ::testing::WithParamInterface<bool> {};

TEST_P(NginxCommLogout, SendsQuitAndEndsOnItsAnswer) {
    voice.exitAtOnce = GetParam();
    LoginAndConnect();
    DialRecord loginReq = WaitDial("cmd=login");
    module->PostLogout(kCallId, kSecret);
    DialRecord quit = WaitDial("cmd=quit");
    ASSERT_GE(quit.index, 0);
    EXPECT_EQ(quit.body, "{\"cmd\":\"quit\",\"id6d\":\"600001\",\"company_id\":\"c100\"}");
    EXPECT_EQ(quit.loginUuid, loginReq.loginUuid);
    ASSERT_TRUE(log.WaitFor(kQuitAnswered));
    ASSERT_TRUE(WaitUntil([&] { return module->GetState() == CNginxCommModule::Idle; }));
    EXPECT_EQ(voice.CountCalls("Logout"), 1u);
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] NginxComm等到CAAS正常退出"));
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 发送quit主动退出请求, id6d = 600001 companyid = c100"));
    EXPECT_FALSE(log.Has(kQuitTimedOut));
    // The session's connection is closed by the client, and nothing more is sent on it.
    rapidjson::Document ev = dial->Call("wait event=close timeout=5");
    EXPECT_TRUE(SimControl::Ok(ev)) << SimControl::ToText(ev);
    for (const DialRecord& r : DialRecords(quit.index + 1)) EXPECT_NE(r.cmd, "tget");
}
INSTANTIATE_TEST_SUITE_P(ExitReport, NginxCommLogout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("BeforeTheWait") : std::string("DuringTheWait");
                         });

TEST_F(NginxCommSession, LogoutWhileDisconnectedEndsWithoutQuit) {
    LoginAndConnect();
    dial->Must("down");
    ASSERT_TRUE(log.WaitFor("失败, connect return"));  // reconnect attempts have begun
    module->PostLogout(kCallId, kSecret);
    ASSERT_TRUE(WaitUntil([&] { return module->GetState() == CNginxCommModule::Idle; }));
    EXPECT_FALSE(log.Has("发送quit主动退出请求"));
    EXPECT_FALSE(log.Has(kQuitTimedOut));
    EXPECT_EQ(RecordCount(DialRecordsWithCmd("quit")), 0);
}

}  // namespace
