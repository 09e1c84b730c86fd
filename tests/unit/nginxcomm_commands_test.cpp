// needs-sims: login dial
// CNginxCommModule: server requests (acknowledgement, body parsing, dispatch, the five
// commands by amounts and line state) and the four call event reports.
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

TEST_F(NginxCommCommands, DeeplyNestedBodyIsRefusedWithoutHarm) {
    // 300000 nested arrays: a parser that recursed per level would run out of stack.
    const std::string deep(300000, '[');
    const std::string id = SendCommand(deep, "kind=2");
    ASSERT_GE(WaitDial("direction=2 packet_id=" + id).index, 0);
    ASSERT_TRUE(DrainQueue(module));
    EXPECT_TRUE(log.HasExact(std::string(kBadBody) + deep));
    // Still at work.
    Command("{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"138\"}");
    EXPECT_EQ(voice.Calls(), std::vector<std::string>{"Callout 021 138 0 0"});
}

TEST_F(NginxCommCommands, DispatchesOnCmd) {
    const std::string callout = "{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"1";
    const struct {
        const char* name;
        std::string options;
        std::string body;
        std::vector<std::string> calls;
        size_t noCmdLines;
    } cases[] = {
        {"array runs in order", "kind=2", "[" + callout + "01\"}," + callout + "02\"}," + callout + "03\"}]",
         {"Callout 021 101 0 0", "Callout 021 102 0 0", "Callout 021 103 0 0"}, 0},
        {"bad elements are skipped", "kind=2", "[{\"x\":1},5,{\"cmd\":7}," + callout + "04\"}]",
         {"Callout 021 104 0 0"}, 3},
        {"no cmd", "", "{\"caller\":\"1\"}", {}, 1},
        {"cmd of another type", "", "{\"cmd\":[\"callout\"]}", {}, 1},
        {"letter case matters", "", "{\"cmd\":\"CallOut\",\"callee\":\"9\"}", {}, 0},
        {"unknown cmd", "", "{\"cmd\":\"dance\"}", {}, 0},
        {"kind 2 without an array", "kind=2", callout + "05\"}", {}, 1},
        {"kind 1 with an array", "", "[" + callout + "06\"}]", {}, 1},
        {"other body kind", "kind=3", callout + "07\"}", {}, 0},
    };
    for (const auto& c : cases) {
        voice.ClearCalls();
        size_t before = log.Count(kNoCmd);
        int since = Since();
        Command(c.body, c.options);
        EXPECT_EQ(voice.Calls(), c.calls) << c.name;
        EXPECT_EQ(log.Count(kNoCmd) - before, c.noCmdLines) << c.name;
        int acks = 0;
        for (const DialRecord& r : DialRecords(since)) acks += r.direction == 2;
        EXPECT_EQ(acks, 1) << c.name << ": one acknowledgement per request";
    }
}

TEST_F(NginxCommCommands, CalloutByAmountsAndLineState) {
    const std::string inConflict =
        "{\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"13900000009\",\"callee\":\"02100000001\",\"type\":\"in\"}";
    const std::string outConflict =
        "{\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"02100000001\",\"callee\":\"13900000009\",\"type\":\"out\"}";
    const std::string invalidConflict =
        "{\"cmd\":\"callconflict\",\"id6d\":\"600001\",\"caller\":\"\",\"callee\":\"\",\"type\":\"invalid\"}";
    const struct {
        const char* name;
        LineState line;
        std::string amounts;  // JSON members after caller / callee
        std::string call;     // expected voice call, or empty
        std::string conflict; // expected conflict body, or empty
        std::string logLine;  // expected Info line after the first
    } cases[] = {
        {"equal amounts", LineState::LINE_IDLE, ",\"price\":\"0.5\",\"money\":\"0.5\"", "Callout 021 138 0.5 0.5", "", ""},
        {"price above money", LineState::LINE_IDLE, ",\"price\":\"0.6\",\"money\":\"0.5\"", "", "", ""},
        {"no amounts", LineState::LINE_IDLE, "", "Callout 021 138 0 0", "", ""},
        {"amount text not a number", LineState::LINE_IDLE, ",\"price\":\"abc\",\"money\":\"1\"", "Callout 021 138 0 1", "", ""},
        {"not-a-number price", LineState::LINE_IDLE, ",\"price\":\"nan\",\"money\":\"1\"", "", "", ""},
        {"amounts of another JSON type", LineState::LINE_IDLE, ",\"price\":5,\"money\":1", "Callout 021 138 0 0", "", ""},
        {"incoming call holds the line", LineState::LINE_IN, ",\"price\":\"1\",\"money\":\"2\"", "", inConflict,
         "[CNginxCommModule] 上报线路被已有呼入占用冲突, caller = 13900000009 callee = 02100000001"},
        {"outgoing call holds the line", LineState::LINE_OUT, ",\"price\":\"1\",\"money\":\"2\"", "", outConflict,
         "[CNginxCommModule] 上报线路被已有呼出占用冲突, caller = 02100000001 callee = 13900000009"},
        {"voice account offline", LineState::LINE_INVALID, "", "", invalidConflict, "[CNginxCommModule] 上报线路不可用冲突"},
        {"busy line and too little money", LineState::LINE_IN, ",\"price\":\"3\",\"money\":\"2\"", "", "", ""},
    };
    for (const auto& c : cases) {
        voice.ClearCalls();
        voice.lineState = c.line;
        int since = Since();
        Command("{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"138\"" + c.amounts + "}");
        std::vector<std::string> want;
        if (!c.call.empty()) want.push_back(c.call);
        EXPECT_EQ(voice.Calls(), want) << c.name;
        std::vector<DialRecord> conflicts = DialRecordsWithCmd("callconflict", since);
        if (c.conflict.empty()) {
            EXPECT_TRUE(conflicts.empty()) << c.name;
        } else {
            // The report is sent before its log line is written.
            DialRecord r = WaitDial("cmd=callconflict", 1, since);
            EXPECT_EQ(r.body, c.conflict) << c.name;
            EXPECT_EQ(r.direction, 1) << c.name;
            EXPECT_TRUE(log.HasExact(c.logLine)) << c.name;
        }
    }
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到呼出请求, caller = 021 callee = 138 price = 0.5 money = 0.5"));
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到呼出请求, caller = 021 callee = 138 price = nan money = 1"));
    // Amounts are logged with six significant digits.
    voice.lineState = LineState::LINE_IDLE;
    Command("{\"cmd\":\"callout\",\"caller\":\"021\",\"callee\":\"138\",\"price\":\"1234567.89\",\"money\":\"99999999\"}");
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到呼出请求, caller = 021 callee = 138 price = 1.23457e+06 money = 1e+08"));
}

TEST_F(NginxCommCommands, CallControlByLineState) {
    const struct {
        const char* name;
        LineState line;
        std::string body;
        std::string call;
    } cases[] = {
        {"dtmf on outgoing call", LineState::LINE_OUT, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"12#\"}", "SendDtmf s1 12#"},
        {"dtmf on incoming call", LineState::LINE_IN, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"12#\"}", "SendDtmf s1 12#"},
        {"dtmf on idle line", LineState::LINE_IDLE, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"12#\"}", ""},
        {"dtmf offline", LineState::LINE_INVALID, "{\"cmd\":\"senddtmf\",\"session_id\":\"s1\",\"number\":\"12#\"}", ""},
        {"callon with enough money", LineState::LINE_IDLE,
         "{\"cmd\":\"callon\",\"caller\":\"139\",\"callee\":\"021\",\"price\":\"0.5\",\"money\":\"1\"}", "CallInAccept 139 0.5 1"},
        {"callon with equal amounts", LineState::LINE_INVALID,
         "{\"cmd\":\"callon\",\"caller\":\"139\",\"callee\":\"021\",\"price\":\"1\",\"money\":\"1\"}", "CallInAccept 139 1 1"},
        {"callon with too little money", LineState::LINE_IN,
         "{\"cmd\":\"callon\",\"caller\":\"139\",\"callee\":\"021\",\"price\":\"2\",\"money\":\"1\"}", ""},
        {"calloff incoming hangs up the caller", LineState::LINE_IN, "{\"cmd\":\"calloff\",\"caller\":\"139\",\"callee\":\"138\"}", "CallOff 139"},
        {"calloff outgoing hangs up the callee", LineState::LINE_OUT, "{\"cmd\":\"calloff\",\"caller\":\"139\",\"callee\":\"138\"}", "CallOff 138"},
        {"calloff on idle line", LineState::LINE_IDLE, "{\"cmd\":\"calloff\",\"caller\":\"139\",\"callee\":\"138\"}", ""},
    };
    for (const auto& c : cases) {
        voice.ClearCalls();
        voice.lineState = c.line;
        Command(c.body);
        std::vector<std::string> want;
        if (!c.call.empty()) want.push_back(c.call);
        EXPECT_EQ(voice.Calls(), want) << c.name;
    }
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到拨打数字键盘请求, session_id = s1 number = 12#"));
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到来电接通请求, caller = 139 callee = 021 price = 2 money = 1"));
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到挂断请求, caller = 139 callee = 138"));
    EXPECT_TRUE(DialRecordsWithCmd("callconflict").empty());
}

TEST_F(NginxCommCommands, QuitForAnotherAgentOnlyLogs) {
    Command("{\"cmd\":\"quit\",\"id6d\":\"600999\"}");
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到服务器下发的quit命令, 下发的id6d = 600999 当前工作的id6d = 600001"));
    Command("{\"cmd\":\"quit\"}");
    Command("{\"cmd\":\"quit\",\"id6d\":600001}");  // not text: as if absent
    EXPECT_EQ(log.Count("收到服务器下发的quit命令"), 1u);
    ASSERT_TRUE(DrainQueue(module));
    EXPECT_EQ(module->GetState(), CNginxCommModule::LoggedIn);
    EXPECT_EQ(voice.CountCalls("Logout"), 0u);
}

TEST_F(NginxCommCommands, QuitForThisAgentLogsOut) {
    Command("{\"cmd\":\"quit\",\"id6d\":\"600001\"}");
    EXPECT_TRUE(log.HasExact("[CNginxCommModule] 收到服务器下发的quit命令, 下发的id6d = 600001 当前工作的id6d = 600001"));
    EXPECT_GE(WaitDial("cmd=quit").index, 0);
    ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 收到quit主动退出响应"));
    ASSERT_TRUE(WaitUntil([&] { return module->GetState() == CNginxCommModule::Idle; }));
    EXPECT_EQ(voice.CountCalls("Logout"), 1u);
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

TEST_F(NginxCommCommands, ReportsWhileDisconnectedAreDropped) {
    dial->Must("down");
    ASSERT_TRUE(log.WaitFor("失败, connect return"));
    int since = Since();
    module->PostCallIn("139", "021");
    module->PostAlerting(77, "021", "138");
    module->PostSessionStart(DuRezoviz::CQvTime::now(), "sess-2", "021", "138", "out");
    module->PostSessionEnd(DuRezoviz::CQvTime::now(), "sess-2", "021", "138", "out");
    ASSERT_TRUE(DrainQueue(module));
    dial->Must("up");
    ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 收到login响应", 2));
    ASSERT_TRUE(DrainQueue(module));
    for (const DialRecord& r : DialRecords(since)) {
        EXPECT_TRUE(r.cmd == "login" || r.cmd == "tget" || r.direction == 2) << r.body;
    }
    EXPECT_FALSE(log.Has("发送来电请求"));
    EXPECT_FALSE(log.Has("发送振铃请求"));
    EXPECT_FALSE(log.Has("发送会话"));
    // Once connected again, reports go out.
    module->PostCallIn("139", "021");
    EXPECT_GE(WaitDial("cmd=callin", 1, since).index, 0);
}

}  // namespace
