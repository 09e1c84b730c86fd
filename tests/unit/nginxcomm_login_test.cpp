// needs-sims: login dial
// CNginxCommModule: account login over real HTTP against the login service simulator —
// the form body on the wire, the hand-over to the voice line, and that neither the call
// secret nor the voice password reaches the log. (Every kind of answer is in the dial
// session's own tests.)
#include "nginxcomm_test_support.h"

using namespace dialtest;

namespace {

auto* const kNetEnv = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

std::string PostLinePrefix(const std::string& url) { return "[CNginxCommModule] agent1登录" + url + "的Post返回值"; }

using NginxCommLogin = DialModuleTest;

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
