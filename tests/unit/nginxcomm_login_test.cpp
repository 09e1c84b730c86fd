// needs-sims: login dial
// CNginxCommModule: account login over HTTP against the login service simulator — the
// retry policy per kind of answer, the success and error hand-over, the form body, and
// that neither the call secret nor the voice password reaches the log.
#include "nginxcomm_test_support.h"

using namespace dialtest;

namespace {

auto* const kNetEnv = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

std::string PostLinePrefix(const std::string& url) { return "[CNginxCommModule] agent1登录" + url + "的Post返回值"; }

// Failed attempts: the module stays Idle with its login timer running, so the attempts
// go on; when the service recovers, the next attempt logs in.
struct RetryCase {
    const char* name;
    const char* setup;     // login simulator control line
    const char* expected;  // a log line part that this outcome writes (empty: none)
    bool errorLevel;
};

class NginxCommLoginRetry : public DialModuleTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(NginxCommLoginRetry, RetriesUntilTheServiceAnswersSuccess) {
    const RetryCase& c = GetParam();
    login->Must(c.setup);
    module->PostLogin(kCallId, kSecret);
    const std::string prefix = PostLinePrefix(loginUrl);
    ASSERT_TRUE(log.WaitFor(prefix, 2)) << "the timer must bring a second attempt";

    for (const auto& line : log.Lines()) {
        if (line.text.compare(0, prefix.size(), prefix) != 0) continue;
        EXPECT_EQ(line.level, CQvLogger::LevelInfo);
        std::string value = line.text.substr(prefix.size());
        if (std::string(c.name) == "post-fails") {
            EXPECT_NE(value, "0");
            EXPECT_LT(std::atoi(value.c_str()), 0) << value;
        }
        if (std::string(c.name) == "http-500") {
            EXPECT_EQ(value, "-500");
        }
    }
    if (*c.expected) {
        bool found = false;
        for (const auto& line : log.Lines()) {
            if (line.text.find(c.expected) == std::string::npos) continue;
            found = true;
            EXPECT_EQ(line.level, c.errorLevel ? CQvLogger::LevelError : CQvLogger::LevelInfo) << line.text;
        }
        EXPECT_TRUE(found) << "expected a line with: " << c.expected;
    }
    EXPECT_EQ(module->GetState(), CNginxCommModule::Idle);
    EXPECT_EQ(voice.CountCalls("Login"), 0u);

    // The service recovers: the next attempt logs in.
    login->Must("up");
    login->Must("mode normal");
    ASSERT_TRUE(WaitUntil([&] { return voice.CountCalls("Login") == 1; }));
    EXPECT_EQ(module->GetState(), CNginxCommModule::LoggedIn);
}

const RetryCase kRetryCases[] = {
    {"post-fails", "down", "", false},
    {"http-500", "mode http-500", "", false},
    {"not-json", "mode garbage",
     "[CNginxCommModule] 解析登录Nginx返回json串失败, 返回json串为 : \r\n<html><body>502 Bad Gateway</body></html>", true},
    {"empty-answer", "mode empty", "[CNginxCommModule] 解析登录Nginx返回json串失败, 返回json串为 : \r\n", true},
    {"no-status", "mode nostatus", "[CNginxCommModule] 登录响应json串无status", true},
    {"other-status", "mode upper", "", false},
    {"success-without-data", "mode nodata", "[CNginxCommModule] 登录成功响应json串无data", true},
    {"data-lacks-member", "mode missing-member", "[CNginxCommModule] 登录成功响应json串data无字符串字段 display", true},
    {"data-member-not-text", "mode wrong-types", "[CNginxCommModule] 登录成功响应json串data无字符串字段 company_id", true},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, NginxCommLoginRetry, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

using NginxCommLogin = DialModuleTest;

TEST_F(NginxCommLogin, OtherStatusWritesNoFurtherLine) {
    login->Must("mode upper");
    module->PostLogin(kCallId, kSecret);
    ASSERT_TRUE(log.WaitFor(PostLinePrefix(loginUrl), 2));
    ASSERT_TRUE(DrainQueue(module));
    const std::string prefix = PostLinePrefix(loginUrl);
    for (const auto& line : log.Lines()) {
        if (line.text.find("[CNginxCommModule]") == std::string::npos) continue;
        EXPECT_EQ(line.text.compare(0, prefix.size(), prefix), 0) << "unexpected line: " << line.text;
    }
    EXPECT_EQ(module->GetState(), CNginxCommModule::Idle);
}

TEST_F(NginxCommLogin, IntervalOfZeroOrBelowActsAsOneSecond) {
    for (int interval : {0, -5}) {
        login->Must("clear");
        login->Must("mode garbage");
        Singleton<DuRezoviz::CDCConfig>::Instance()->m_ncLoginInterval = interval;
        module->PostLogin(kCallId, kSecret);
        ASSERT_TRUE(SimControl::Ok(login->Call("wait n=2"))) << interval << ": the attempts must repeat";
        // A timer without a period would post attempts back to back; there are at most
        // a few in the next second and a half.
        EXPECT_FALSE(SimControl::Ok(login->Call("wait n=8 timeout=1.5"))) << interval;
        login->Must("mode times=1 error");  // ends this login: back to Idle
        ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 登录响应失败", interval == 0 ? 1 : 2));
    }
}

TEST_F(NginxCommLogin, SilentLoginServiceDoesNotHangTheModule) {
    login->Must("mode hang");
    module->PostLogin(kCallId, kSecret);
    // The HTTP client gives up after its total time-out (10 s) and the attempt fails.
    ASSERT_TRUE(log.WaitFor(PostLinePrefix(loginUrl) + "-", 1, 20000));
    login->Must("mode normal");
    ASSERT_TRUE(WaitUntil([&] { return voice.CountCalls("Login") == 1; }, 8000));
}

TEST_F(NginxCommLogin, SuccessPostsTheFormOnceAndLogsTheVoiceAccountIn) {
    module->PostLogin(kCallId, kSecret);
    ASSERT_TRUE(WaitUntil([&] { return voice.CountCalls("Login") == 1; }));
    EXPECT_EQ(voice.Calls().front(), "Login +8613800000001 imsPass1 02100000001");
    EXPECT_EQ(module->GetState(), CNginxCommModule::LoggedIn);
    EXPECT_TRUE(log.HasExact(PostLinePrefix(loginUrl) + "0"));

    rapidjson::Document recs = login->Must("records");
    ASSERT_TRUE(recs["records"].IsArray());
    ASSERT_EQ(recs["records"].Size(), 1u);
    const auto& r = recs["records"][0];
    EXPECT_STREQ(r["method"].GetString(), "POST");
    EXPECT_STREQ(r["path"].GetString(), "/index.php?module=interface&controller=soft&action=getims");
    EXPECT_STREQ(r["body"].GetString(), "callid=agent1&callsecret=secret1");
    // The login timer has stopped: no second attempt comes.
    EXPECT_FALSE(SimControl::Ok(login->Call("wait n=2 timeout=2.5")));
}

TEST_F(NginxCommLogin, ErrorAnswerEndsTheLoginAndClearsTheAccount) {
    const struct {
        const char* mode;
        const char* line;
    } cases[] = {
        {"error", "[CNginxCommModule] 登录响应失败, code = 1001 msg = login refused"},
        {"error-bare", "[CNginxCommModule] 登录响应失败, code = -1 msg = "},
    };
    for (const auto& c : cases) {
        login->Must("clear");
        login->Must(std::string("mode ") + c.mode);
        module->PostLogin(kCallId, kSecret);
        ASSERT_TRUE(log.WaitFor(c.line)) << c.mode;
        EXPECT_TRUE(log.HasExact(c.line)) << c.mode;
        EXPECT_EQ(module->GetState(), CNginxCommModule::Idle);
        // The account is empty: a logout for the old call id is not ours any more.
        module->PostLogout(kCallId, kSecret);
        ASSERT_TRUE(DrainQueue(module));
        EXPECT_EQ(voice.CountCalls("Logout"), 0u) << c.mode;
        // And the login timer has stopped.
        EXPECT_FALSE(SimControl::Ok(login->Call("wait n=2 timeout=1.5"))) << c.mode;
    }
    // A new login command is accepted afterwards.
    login->Must("mode normal");
    module->PostLogin(kCallId, kSecret);
    ASSERT_TRUE(WaitUntil([&] { return voice.CountCalls("Login") == 1; }));
}

TEST_F(NginxCommLogin, ImsGetsExactlyOneLeadingPlus) {
    const struct {
        const char* ims;
        const char* account;
    } cases[] = {{"8612", "+8612"}, {"+8612", "+8612"}, {"", "+"}};
    int n = 0;
    for (const auto& c : cases) {
        std::string callid = "plus" + std::to_string(n++);
        login->Must("account add callid=" + callid + " callsecret=s company_id=c id6d=d ims=" + c.ims +
                    " pwd=p display=9");
        voice.ClearCalls();
        module->PostLogin(callid, "s");
        ASSERT_TRUE(WaitUntil([&] { return voice.CountCalls("Login") == 1; })) << c.ims;
        EXPECT_EQ(voice.Calls().front(), std::string("Login ") + c.account + " p 9");
        // Back to Idle for the next case: log out (not connected: ends at the first quit tick).
        module->PostLogout(callid, "s");
        ASSERT_TRUE(WaitUntil([&] { return module->GetState() == CNginxCommModule::Idle; }));
    }
}

TEST_F(NginxCommLogin, SecretAndPasswordNeverReachTheLog) {
    const std::string secret = "SeCrEt-Zq81";
    const std::string pwd = "PwD-Xy72";
    login->Must("account add callid=agentZ callsecret=" + secret + " company_id=c9 id6d=699 ims=861 pwd=" + pwd +
                " display=021");
    // First an unparsable answer that carries the password, then a normal one.
    login->Must("mode times=1 garbage-pwd");
    module->PostLogin("agentZ", secret);
    ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 解析登录Nginx返回json串失败"));
    ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 收到login响应"));
    module->PostLogout("agentZ", secret);
    ASSERT_TRUE(log.WaitFor("[CNginxCommModule] 收到quit主动退出响应"));
    ASSERT_TRUE(WaitUntil([&] { return module->GetState() == CNginxCommModule::Idle; }));
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(pwd), std::string::npos) << line.text;
    }
    EXPECT_TRUE(log.Has("agentZ登录"));  // the call id itself is logged
}

}  // namespace
