// needs-sims: login
// CHttpClient::Post against the login service simulator: the real form exchange of a
// login attempt, and the simulator's failure modes as the dial module meets them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "durezoviz/HttpClient.h"
#include "support/SimControl.h"

using DuRezoviz::CHttpClient;
using DuRezoviz::CURLClient;

namespace {

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(CURLClient::Initialize()); }
    void TearDown() override { CURLClient::CleanUp(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

class LoginSim : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = dctest::EnvPort("DC_SIM_LOGIN_PORT");
        const int control = dctest::EnvPort("DC_SIM_LOGIN_CONTROL");
        if (m_port == 0 || control == 0) GTEST_SKIP() << "run through tests/with_sims.py login";
        m_control.reset(new dctest::SimControl(control));
        ASSERT_NE(Control("mode normal").find("\"ok\": true"), std::string::npos);
        Control("clear");
        Control("up");
        m_client.SetTimeouts(2000, 3000);
    }
    // The simulator's reply line ("" when it did not answer).
    std::string Control(const std::string& line) { return m_control->Cmd(line); }
    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(m_port) +
               "/index.php?module=interface&controller=soft&action=getims";
    }

    int m_port = 0;
    std::unique_ptr<dctest::SimControl> m_control;
    CHttpClient m_client;
};

}  // namespace

TEST_F(LoginSim, AnswersFollowTheCredentials) {
    struct {
        const char* body;
        const char* expectedPart;
    } const cases[] = {
        {"callid=agent1&callsecret=secret1",
         "{\"status\": \"success\", \"data\": {\"company_id\": \"c100\", \"id6d\": \"600001\", "
         "\"ims\": \"8613800000001\", \"pwd\": \"imsPass1\", \"display\": \"02100000001\"}}"},
        {"callid=agent1&callsecret=wrong", "\"code\": 1001"},
        {"callid=nobody&callsecret=x", "\"code\": 1002"},
        {"other=1", "\"code\": 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer;
        ASSERT_EQ(m_client.Post(Url(), c.body, answer), CHttpClient::kOk);
        EXPECT_NE(answer.find(c.expectedPart), std::string::npos) << answer;
    }
}

// What the service saw: a POST form to the configured path, the secret byte for byte
// even with "&", "=" and "+" in it.
TEST_F(LoginSim, ServiceReceivesTheFormAsSent) {
    ASSERT_NE(Control("account add callid=agent9 callsecret=a&b=c+d ims=9 pwd=p").find("\"ok\": true"),
              std::string::npos);
    std::string answer;
    ASSERT_EQ(m_client.Post(Url(), "callid=agent9&callsecret=a&b=c+d", answer), CHttpClient::kOk);
    EXPECT_NE(answer.find("\"status\": \"success\""), std::string::npos) << answer;
    const std::string record = Control("wait n=1 timeout=5");
    EXPECT_NE(record.find("\"method\": \"POST\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"content_type\": \"application/x-www-form-urlencoded\""), std::string::npos)
        << record;
    EXPECT_NE(record.find("\"callsecret\": \"a&b=c+d\""), std::string::npos) << record;
    EXPECT_NE(record.find("action=getims"), std::string::npos) << record;
}

TEST_F(LoginSim, FailureModesAreFailedAttempts) {
    std::string answer;
    Control("mode http-500 times=1");
    EXPECT_EQ(m_client.Post(Url(), "callid=agent1&callsecret=secret1", answer), -500);

    Control("mode hang times=1");
    EXPECT_EQ(m_client.Post(Url(), "callid=agent1&callsecret=secret1", answer), CHttpClient::kErrTimeout);

    Control("down");
    EXPECT_EQ(m_client.Post(Url(), "callid=agent1&callsecret=secret1", answer), CHttpClient::kErrConnect);
    Control("up");

    // Back to normal: the next attempt succeeds.
    ASSERT_EQ(m_client.Post(Url(), "callid=agent1&callsecret=secret1", answer), CHttpClient::kOk);
    EXPECT_NE(answer.find("\"status\": \"success\""), std::string::npos) << answer;
}

// The login service moved or redirects: a 307/308 to its new path on the same host is
// followed with the same form, anything else comes back as -status after one request, and
// a service that keeps redirecting is given up after the fourth answer.
TEST_F(LoginSim, RedirectsOfTheService) {
    const std::string kBody = "callid=agent1&callsecret=secret1";
    const std::string kMoved = "/v2/index.php?module=interface&controller=soft&action=getims";
    struct {
        std::string mode;
        int expected;
        std::vector<std::string> paths;  // where the requests went, in order
    } const cases[] = {
        {"redirect-307 location=" + kMoved, CHttpClient::kOk, {kMoved.substr(3), kMoved}},
        {"redirect-308 location=http://127.0.0.1:" + std::to_string(m_port) + kMoved, CHttpClient::kOk,
         {kMoved.substr(3), kMoved}},
        {"redirect-302 location=" + kMoved, -302, {kMoved.substr(3)}},
        {"redirect-303 location=" + kMoved, -303, {kMoved.substr(3)}},
        {"redirect-307 location=http://localhost:" + std::to_string(m_port) + kMoved, -307, {kMoved.substr(3)}},
        {"redirect-308", -308, {kMoved.substr(3), kMoved.substr(3), kMoved.substr(3), kMoved.substr(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NE(Control("mode " + c.mode).find("\"ok\": true"), std::string::npos);
        Control("clear");
        std::string answer;
        EXPECT_EQ(m_client.Post(Url(), kBody, answer), c.expected);
        if (c.expected == CHttpClient::kOk) {
            EXPECT_NE(answer.find("\"status\": \"success\""), std::string::npos) << answer;
        }
        // One record per request, each starting with its "time": the same POST every time.
        const std::string records = Control("records");
        std::vector<std::string> seen;
        for (size_t at = records.find("{\"time\""); at != std::string::npos;) {
            const size_t next = records.find("{\"time\"", at + 1);
            seen.push_back(records.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        ASSERT_EQ(seen.size(), c.paths.size()) << records;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_NE(seen[i].find("\"path\": \"" + c.paths[i] + "\""), std::string::npos) << seen[i];
            EXPECT_NE(seen[i].find("\"method\": \"POST\""), std::string::npos) << seen[i];
            EXPECT_NE(seen[i].find("\"body\": \"" + kBody + "\""), std::string::npos) << seen[i];
        }
    }
    Control("mode normal");
}
