// needs-sims: login dial
// CNginxCommModule with real sockets against the dial server simulator: a server request
// acknowledged on the wire before its body is parsed, and the four call event reports as
// the server receives them. (Every command by amounts and line state is in the dial
// session's own tests.)
#include "nginxcomm_test_support.h"

using namespace dialtest;

namespace {

auto* const kNetEnv = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

const char kNoCmd[] = "[CNginxCommModule] 服务器请求包中json串无cmd字段";
const char kBadBody[] = "[CNginxCommModule] 解析服务器请求json包体失败, json包体为 : \r\n";

// Logged in and connected before each test; the fake line is idle.
class NginxCommCommands : public DialModuleTest {
protected:
    void SetUp() override {
        DialModuleTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        LoginAndConnect();
        voice.ClearCalls();
    }
    int Since() { return static_cast<int>(DialRecords().size()); }
};

TEST_F(NginxCommCommands, RequestIsAcknowledgedBeforeItsBodyIsParsed) {
    const struct {
        const char* name;
        std::string body;
        std::string errorLine;
    } cases[] = {
        {"valid", "{\"cmd\":\"noop\"}", ""},
        {"invalid", "{bad", std::string(kBadBody) + "{bad"},
        {"empty", "", kBadBody},
    };
    for (const auto& c : cases) {
        std::string id = SendCommand(c.body);
        DialRecord ack = WaitDial("direction=2 packet_id=" + id);
        ASSERT_EQ(ack.packetId, id) << c.name;
        EXPECT_EQ(ack.body, "") << c.name;
        EXPECT_EQ(ack.status, "ok") << c.name;
        EXPECT_EQ(ack.loginUuid, WaitDial("cmd=login").loginUuid) << c.name;
        EXPECT_EQ(ack.bodyKind, 1) << c.name;
        ASSERT_TRUE(DrainQueue(module));
        EXPECT_TRUE(log.HasExact("[CNginxCommModule] 发送响应包 PacketID = " + id)) << c.name;
        if (!c.errorLine.empty()) {
            bool found = false;
            for (const auto& l : log.Lines())
                if (l.text == c.errorLine) found = l.level == CQvLogger::LevelError;
            EXPECT_TRUE(found) << c.name;
        }
    }
    EXPECT_EQ(log.Count("解析服务器请求json包体失败"), 2u);
    EXPECT_EQ(module->GetState(), CNginxCommModule::LoggedIn);
}

TEST_F(NginxCommCommands, CallEventReports) {
    const std::string uuid = WaitDial("cmd=login").loginUuid;
    const DuRezoviz::CQvTime begin = DuRezoviz::CQvTime::seconds(1700000000) + DuRezoviz::CQvTime::milliSeconds(999);
    const DuRezoviz::CQvTime end = DuRezoviz::CQvTime::seconds(1700000042);
    module->PostCallIn("139", "021");
    module->PostAlerting(77, "021", "138");
    module->PostSessionStart(begin, "sess-1", "021", "138", "out");
    module->PostSessionEnd(end, "", "139", "021", "in");
    const struct {
        const char* cmd;
        std::string body;
        std::string logLine;
    } cases[] = {
        {"callin", "{\"cmd\":\"callin\",\"id6d\":\"600001\",\"caller\":\"139\",\"callee\":\"021\"}",
         "[CNginxCommModule] 发送来电请求, caller = 139callee = 021"},
        {"session_alerting",
         "{\"cmd\":\"session_alerting\",\"company_id\":\"c100\",\"id6d\":\"600001\",\"caller\":\"021\",\"callee\":\"138\"}",
         "[CNginxCommModule] 发送振铃请求, caller = 021callee = 138"},
        {"session_start",
         "{\"cmd\":\"session_start\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"sess-1\",\"caller\":\"021\","
         "\"callee\":\"138\",\"type\":\"out\",\"begin_time\":\"1700000000\"}",
         "[CNginxCommModule] 发送会话开始请求, caller = 021callee = 138sessionid = sess-1type = outbegintime = 1700000000"},
        {"session_end",
         "{\"cmd\":\"session_end\",\"id6d\":\"600001\",\"company_id\":\"c100\",\"session_id\":\"\",\"caller\":\"139\","
         "\"callee\":\"021\",\"type\":\"in\",\"end_time\":\"1700000042\"}",
         "[CNginxCommModule] 发送会话结束请求, caller = 139callee = 021sessionid = type = inendtime = 1700000042"},
    };
    int lastIndex = -1;
    for (const auto& c : cases) {
        DialRecord r = WaitDial(std::string("cmd=") + c.cmd);
        ASSERT_GE(r.index, 0) << c.cmd;
        EXPECT_EQ(r.body, c.body) << c.cmd;
        EXPECT_EQ(r.loginUuid, uuid) << c.cmd;
        EXPECT_EQ(r.direction, 1) << c.cmd;
        EXPECT_GT(r.index, lastIndex) << c.cmd << " out of order";
        lastIndex = r.index;
        // The line is written just after the packet is sent.
        EXPECT_TRUE(log.WaitFor(c.logLine) && log.HasExact(c.logLine)) << c.cmd;
    }
}

}  // namespace
