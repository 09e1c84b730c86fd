// AccountStatus driven on the test thread through fake ports: every event's effects are
// one transcript (log lines, status reports, calls dropped, timer arms, what the link is
// asked to do), compared exactly, step by step. The timer is the test's: an expiry is the
// Timer event. Two settings: the switch's link times its own attempts, the SIP one's
// attempts are timed by the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "caas/AccountStatus.h"
#include "caas/caas.h"

using caas::AccountSettings;
using caas::AccountStatus;
using Lines = std::vector<std::string>;
using State = AccountStatus::State;

namespace {

class FakePorts : public caas::IAccountPorts {
public:
    void Log(bool error, const std::string& text) override { m_out.push_back((error ? "E " : "I ") + text); }
    void StatusChanged(int oldStatus, int newStatus, int reason, const std::string& why) override {
        m_out.push_back("status " + std::to_string(oldStatus) + "->" + std::to_string(newStatus) + "/" +
                        std::to_string(reason));
        whys.push_back(why);
    }
    void DropCalls(int cause) override { m_out.push_back("drop calls " + std::to_string(cause)); }
    void ArmTimer(int ms) override { m_out.push_back("arm " + std::to_string(ms)); }
    void DisarmTimer() override { m_out.push_back("disarm"); }
    uint32_t Random() override {
        if (randoms.empty()) return UINT32_MAX;  // the whole wait
        uint32_t r = randoms.front();
        randoms.erase(randoms.begin());
        return r;
    }
    void Register(bool again) override {
        m_out.push_back(again ? "register again" : "register");
        if (onRegister) onRegister();
    }
    bool Unregister() override {
        m_out.push_back("unregister");
        return unregisterSends;
    }
    void Leave() override { m_out.push_back("leave"); }
    void Forget() override { m_out.push_back("forget"); }

    Lines Take() {
        Lines out;
        out.swap(m_out);
        return out;
    }

    std::vector<std::string> whys;  // the reason text of each status, in order
    bool unregisterSends = true;
    std::vector<uint32_t> randoms;   // what Random() gives next; then UINT32_MAX
    std::function<void()> onRegister;  // a link that reports from inside Register

private:
    Lines m_out;
};

AccountSettings SwitchLike() {
    AccountSettings a;
    a.peer = "switch";
    a.retryText = "re-registering";
    a.reconnectMs = 500;
    a.unregisterMs = 1000;
    return a;
}

AccountSettings SipLike() {
    AccountSettings a = SwitchLike();
    a.peer = "registrar";
    a.retryText = "registering again";
    a.timesAttempts = true;
    a.attemptTimeoutMs = 2000;
    return a;
}

// One event of a scenario and the transcript it must give.
struct Step {
    enum Kind { Login, Logout, LogoutStopping, Registered, Failed, Lost, Confirmed, LinkGone, Timer } kind;
    int reason = 0;           // Failed, Lost
    std::string text;         // Login: "account password"; Failed: why
    Lines expect;
    State after;
};

struct Scenario {
    const char* name;
    AccountSettings settings;
    std::vector<Step> steps;
};

void Run(AccountStatus& m, const Step& s) {
    switch (s.kind) {
    case Step::Login: {
        size_t blank = s.text.find(' ');
        m.Login(s.text.substr(0, blank), s.text.substr(blank + 1));
        break;
    }
    case Step::Logout: m.Logout(false); break;
    case Step::LogoutStopping: m.Logout(true); break;
    case Step::Registered: m.Registered(); break;
    case Step::Failed: m.AttemptFailed(s.reason, s.text); break;
    case Step::Lost: m.Lost(s.reason); break;
    case Step::Confirmed: m.Unregistered(true); break;
    case Step::LinkGone: m.Unregistered(false); break;
    case Step::Timer: m.Timer(); break;
    }
}

void RunScenarios(const std::vector<Scenario>& scenarios) {
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        FakePorts ports;
        AccountStatus m(ports, sc.settings);
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            Run(m, sc.steps[i]);
            EXPECT_EQ(ports.Take(), sc.steps[i].expect);
            EXPECT_EQ(m.state(), sc.steps[i].after);
        }
    }
}

const char kLogin[] = "I login requested for account +861 (password not logged)";

using caas::RetryWaitMs;

// The wait before each retry: doubled per failure from the first, capped, and spread over
// 50-100 % of its value by the random number.
TEST(CaasAccount, RetryWaits) {
    struct Case {
        int firstMs, maxMs, failures;
        uint32_t random;
        int expect;
    } cases[] = {
        {2000, 30000, 0, UINT32_MAX, 2000},  // the first retry: reconnect_interval
        {2000, 30000, 0, 0, 1000},           // ... or half of it
        {2000, 30000, 0, UINT32_MAX / 2, 1499},
        {2000, 30000, 1, UINT32_MAX, 4000},
        {2000, 30000, 2, 0, 4000},
        {2000, 30000, 3, UINT32_MAX, 16000},
        {2000, 30000, 4, UINT32_MAX, 30000},  // 32 s capped
        {2000, 30000, 4, 0, 15000},
        {2000, 30000, 1000, UINT32_MAX, 30000},  // no overflow however long it lasts
        {2000, 30000, 1000, 0, 15000},
        {5000, 3000, 0, UINT32_MAX, 3000},  // a cap below the first wait wins
        {1, 30000, 0, 0, 0},                // a 1 ms interval: 0 or 1 ms
        {1, 30000, 0, UINT32_MAX, 1},
        {0, 30000, 0, UINT32_MAX, 1},  // a nonsense interval acts as 1 ms
        {1000, 2147483647, 40, UINT32_MAX, 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RetryWaitMs(c.firstMs, c.maxMs, c.failures, c.random), c.expect)
            << c.firstMs << " " << c.maxMs << " " << c.failures << " " << c.random;
}

// Login from offline with the switch's settings: the link's own attempt.
const Lines kAttempt = {kLogin, "forget", "disarm", "register"};
const Lines kOnline = {"I registered", "disarm", "I user status 0 -> 1 reason 0", "status 0->1/0"};

// Login and registration from offline, and then the link lost, with either settings.
std::vector<Step> LostAfterOnline(const AccountSettings& a) {
    Lines attempt = a.timesAttempts ? Lines{kLogin, "forget", "arm 2000", "register"} : kAttempt;
    return {{Step::Login, 0, "+861 pw", attempt, State::Registering},
            {Step::Registered, 0, "", kOnline, State::Online},
            {Step::Lost, CAAS_REASON_CONNECTION_LOST, "",
             {"I user status 1 -> 2 reason 3", "status 1->2/3", "drop calls 6", "arm 500"}, State::Lost}};
}

// The status reports and the calls they take with them, in every path: a status that
// ends the account's calls is reported first, the calls' ends follow.
TEST(CaasAccount, StatusComesBeforeTheCallsItEnds) {
    RunScenarios({
        {"logout confirmed",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online},
          {Step::Logout, 0, "", {"I logout requested", "I user status 1 -> 4 reason 0", "status 1->4/0", "unregister",
                                  "arm 1000"}, State::LoggingOut},
          {Step::Confirmed, 0, "", {"I unregistered", "forget", "disarm", "I user status 4 -> 0 reason 0",
                                     "status 4->0/0", "drop calls 5"}, State::Offline}}},
        {"logout unconfirmed in time",
         SipLike(),
         {{Step::Login, 0, "+861 pw", {kLogin, "forget", "arm 2000", "register"}, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online},
          {Step::Logout, 0, "", {"I logout requested", "I user status 1 -> 4 reason 0", "status 1->4/0", "unregister",
                                  "arm 1000"}, State::LoggingOut},
          {Step::Timer, 0, "", {"E the registrar did not confirm the logout in time", "forget", "disarm",
                                 "I user status 4 -> 0 reason 0", "status 4->0/0", "drop calls 5"}, State::Offline}}},
        {"logout whose link breaks, and the answer that comes too late",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online},
          {Step::Logout, 0, "", {"I logout requested", "I user status 1 -> 4 reason 0", "status 1->4/0", "unregister",
                                  "arm 1000"}, State::LoggingOut},
          {Step::LinkGone, 0, "", {"forget", "disarm", "I user status 4 -> 0 reason 0", "status 4->0/0",
                                    "drop calls 5"}, State::Offline},
          {Step::Confirmed, 0, "", {}, State::Offline},
          {Step::Timer, 0, "", {}, State::Offline}}},
        {"lost link", SwitchLike(), LostAfterOnline(SwitchLike())},
    });
}

TEST(CaasAccount, LoginOutcomes) {
    AccountSettings unusable = SwitchLike();
    unusable.configured = false;
    unusable.configError = "no voice.conf";
    RunScenarios({
        {"not configured: every login fails at once",
         unusable,
         {{Step::Login, 0, "+861 pw", {kLogin, "E login impossible: no voice.conf", "I user status 0 -> 0 reason 5",
                                        "status 0->0/5"}, State::Offline},
          {Step::Login, 0, "+861 pw", {kLogin, "E login impossible: no voice.conf", "I user status 0 -> 0 reason 5",
                                        "status 0->0/5"}, State::Offline}}},
        {"refused, then tried again by another login",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Failed, CAAS_REASON_REFUSED, "refused by the switch: REFUSED",
           {"E login failed: refused by the switch: REFUSED", "forget", "disarm", "I user status 0 -> 0 reason 1",
            "status 0->0/1"}, State::Offline},
          {Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online}}},
        {"the machine's attempt time-out",
         SipLike(),
         {{Step::Login, 0, "+861 pw", {kLogin, "forget", "arm 2000", "register"}, State::Registering},
          {Step::Timer, 0, "", {"E login failed: no answer from the registrar within 2000 ms", "forget", "disarm",
                                 "I user status 0 -> 0 reason 2", "status 0->0/2"}, State::Offline},
          {Step::Timer, 0, "", {}, State::Offline}}},
        {"the link's own time-out: the machine's timer plays no part",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Timer, 0, "", {}, State::Registering},
          {Step::Failed, CAAS_REASON_PROTOCOL, "the switch did not answer the registration in time",
           {"E login failed: the switch did not answer the registration in time", "forget", "disarm",
            "I user status 0 -> 0 reason 4", "status 0->0/4"}, State::Offline}}},
        {"the same credentials: online said again, a running attempt left alone",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Login, 0, "+861 pw", {kLogin}, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online},
          {Step::Login, 0, "+861 pw", {kLogin, "I user status 1 -> 1 reason 0", "status 1->1/0"}, State::Online},
          {Step::Registered, 0, "", {}, State::Online}}},
        {"another password is another login",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Login, 0, "+861 pw2", kAttempt, State::Registering}}},
        {"another account while online: the old one leaves, its calls end, no status",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online},
          {Step::Login, 0, "+862 pw", {"I login requested for account +862 (password not logged)", "leave",
                                        "drop calls 5", "forget", "disarm", "register"}, State::Registering},
          {Step::Registered, 0, "", {"I registered", "disarm", "I user status 1 -> 1 reason 0", "status 1->1/0"},
           State::Online}}},
        {"a login during a logout ends the logout first",
         SwitchLike(),
         {{Step::Login, 0, "+861 pw", kAttempt, State::Registering},
          {Step::Registered, 0, "", kOnline, State::Online},
          {Step::Logout, 0, "", {"I logout requested", "I user status 1 -> 4 reason 0", "status 1->4/0", "unregister",
                                  "arm 1000"}, State::LoggingOut},
          {Step::Login, 0, "+861 pw", {kLogin, "forget", "disarm", "I user status 4 -> 0 reason 0", "status 4->0/0",
                                        "drop calls 5", "forget", "disarm", "register"}, State::Registering}}},
    });
}

// A status that tells of a failure carries the reason in the words the SDK's log gave it
// (the voice module writes them into the main log); the others carry none.
TEST(CaasAccount, FailedStatusCarriesTheLogsText) {
    AccountSettings unusable = SwitchLike();
    unusable.configured = false;
    unusable.configError = "no voice.conf";
    const struct {
        const char* name;
        AccountSettings settings;
        std::function<void(AccountStatus&)> act;
        std::string why;
    } cases[] = {
        {"not configured", unusable, [](AccountStatus&) {}, "login impossible: no voice.conf"},
        {"refused", SwitchLike(), [](AccountStatus& m) { m.AttemptFailed(CAAS_REASON_REFUSED, "REFUSED by the switch"); },
         "login failed: REFUSED by the switch"},
        {"no answer in time", SipLike(), [](AccountStatus& m) { m.Timer(); },
         "login failed: no answer from the registrar within 2000 ms"},
        {"lost", SwitchLike(),
         [](AccountStatus& m) {
             m.Registered();
             m.Lost(CAAS_REASON_CONNECTION_LOST, "switch link lost: reset by peer");
         },
         "switch link lost: reset by peer"},
        {"online", SwitchLike(), [](AccountStatus& m) { m.Registered(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePorts ports;
        AccountStatus m(ports, c.settings);
        m.Login("+861", "pw");
        c.act(m);
        ASSERT_FALSE(ports.whys.empty());
        EXPECT_EQ(ports.whys.back(), c.why);
        // The machine's own failures: its SDK log line has the same text (a lost link's
        // line is the link's).
        const Lines out = ports.Take();
        if (!c.why.empty() && std::string(c.name) != "lost") {
            EXPECT_NE(std::find(out.begin(), out.end(), "E " + c.why), out.end());
        }
    }
}

// A link that cannot start its attempt reports the failure from inside Register; nothing
// of the attempt is left armed behind it.
TEST(CaasAccount, AnAttemptThatFailsAtOnce) {
    FakePorts ports;
    AccountStatus m(ports, SipLike());
    ports.onRegister = [&] { m.AttemptFailed(CAAS_REASON_PROTOCOL, "the account address cannot be built"); };
    m.Login("bad account", "pw");
    EXPECT_EQ(ports.Take(), (Lines{"I login requested for account bad account (password not logged)", "forget",
                                   "arm 2000", "register", "E login failed: the account address cannot be built",
                                   "forget", "disarm", "I user status 0 -> 0 reason 4", "status 0->0/4"}));
    EXPECT_EQ(m.state(), State::Offline);

    // A re-registration whose start fails waits for the next retry.
    ports.onRegister = nullptr;
    m.Login("+861", "pw");
    m.Registered();
    m.Lost(CAAS_REASON_CONNECTION_LOST);
    ports.Take();
    ports.onRegister = [&] { m.AttemptFailed(CAAS_REASON_UNREACHABLE, "connect: refused"); };
    m.Timer();
    EXPECT_EQ(ports.Take(), (Lines{"I registering again", "disarm", "register again",
                                   "E re-registration failed (connect: refused); next attempt in 1000 ms", "arm 1000"}));
    EXPECT_EQ(m.state(), State::Lost);
}

TEST(CaasAccount, ReRegistration) {
    auto lostFrom = [](const char* name, const AccountSettings& settings, std::vector<Step> rest) {
        std::vector<Step> steps = LostAfterOnline(settings);
        steps.insert(steps.end(), rest.begin(), rest.end());
        return Scenario{name, settings, steps};
    };
    std::vector<Scenario> scenarios = {
        // The voice module logs in again on its own timer while lost: that neither starts
        // a second attempt nor cuts the back-off's wait short.
        lostFrom("switch: failures retried at their time, whatever logins come between", SwitchLike(),
                 {{Step::Login, 0, "+861 pw", {kLogin}, State::Lost},  // waiting: the retry comes
                  {Step::Timer, 0, "", {"I re-registering", "disarm", "register again"}, State::Lost},
                  {Step::Login, 0, "+861 pw", {kLogin}, State::Lost},  // its outcome follows
                  {Step::Failed, CAAS_REASON_UNREACHABLE, "connect timed out",
                   {"E re-registration failed (connect timed out); next attempt in 1000 ms", "arm 1000"}, State::Lost},
                  {Step::Login, 0, "+861 pw", {kLogin}, State::Lost},
                  {Step::Timer, 0, "", {"I re-registering", "disarm", "register again"}, State::Lost},
                  {Step::Registered, 0, "", {"I registered", "disarm", "I user status 2 -> 1 reason 0", "status 2->1/0"},
                   State::Online}}),
        lostFrom("switch: a refused re-registration gives up", SwitchLike(),
                 {{Step::Timer, 0, "", {"I re-registering", "disarm", "register again"}, State::Lost},
                  {Step::Failed, CAAS_REASON_REFUSED, "refused by the switch: REFUSED",
                   {"E login failed: refused by the switch: REFUSED", "forget", "disarm",
                    "I user status 2 -> 0 reason 1", "status 2->0/1"}, State::Offline},
                  {Step::Timer, 0, "", {}, State::Offline}}),
        // A re-registration is timed by the link (the SIP one: its transaction), never
        // started again on top of itself: the timer plays no part while it runs.
        lostFrom("sip: one attempt at a time, its outcome awaited", SipLike(),
                 {{Step::Timer, 0, "", {"I registering again", "disarm", "register again"}, State::Lost},
                  {Step::Timer, 0, "", {}, State::Lost},
                  {Step::Failed, CAAS_REASON_UNREACHABLE, "503 Service Unavailable",
                   {"E re-registration failed (503 Service Unavailable); next attempt in 1000 ms", "arm 1000"},
                   State::Lost},
                  {Step::Failed, CAAS_REASON_UNREACHABLE, "late", {}, State::Lost},  // none running
                  {Step::Timer, 0, "", {"I registering again", "disarm", "register again"}, State::Lost},
                  {Step::Registered, 0, "", {"I registered", "disarm", "I user status 2 -> 1 reason 0", "status 2->1/0"},
                   State::Online}}),
        // Another account while lost: nothing to report, the old one is left.
        lostFrom("another account while lost", SwitchLike(),
                 {{Step::Login, 0, "+862 pw", {"I login requested for account +862 (password not logged)", "leave",
                                                "drop calls 5", "forget", "disarm", "register"}, State::Registering}}),
        // A logout while lost ends at once.
        lostFrom("logout while lost", SipLike(),
                 {{Step::Logout, 0, "", {"I logout requested", "I user status 2 -> 4 reason 0", "status 2->4/0", "leave",
                                          "forget", "disarm", "I user status 4 -> 0 reason 0", "status 4->0/0",
                                          "drop calls 5"}, State::Offline}}),
    };
    RunScenarios(scenarios);
}

// While lost, each failed re-registration waits longer (spread by the random source),
// up to the cap; a success starts again from the first wait, and so does a new login.
TEST(CaasAccount, BackOffWhileLostAndItsReset) {
    AccountSettings a = SwitchLike();
    a.reconnectMs = 1000;
    a.retryMaxMs = 5000;
    FakePorts ports;
    AccountStatus m(ports, a);
    m.Login("+861", "pw");
    m.Registered();
    ports.Take();
    auto failOnce = [&](uint32_t random) {
        m.Timer();  // the wait ran out: the attempt
        ports.randoms = {random};
        m.AttemptFailed(CAAS_REASON_UNREACHABLE, "no answer");
        Lines out = ports.Take();
        return out.back();
    };
    ports.randoms = {0};
    m.Lost(CAAS_REASON_CONNECTION_LOST);
    EXPECT_EQ(ports.Take().back(), "arm 500");  // the first wait, at its shortest
    EXPECT_EQ(failOnce(UINT32_MAX), "arm 2000");
    EXPECT_EQ(failOnce(0), "arm 2000");
    EXPECT_EQ(failOnce(UINT32_MAX), "arm 5000");  // 8 s capped
    EXPECT_EQ(failOnce(0), "arm 2500");
    EXPECT_EQ(failOnce(UINT32_MAX), "arm 5000");
    // Registered again: the next loss starts from the first wait.
    m.Timer();
    m.Registered();
    m.Lost(CAAS_REASON_CONNECTION_LOST);
    EXPECT_EQ(ports.Take().back(), "arm 1000");
    EXPECT_EQ(failOnce(UINT32_MAX), "arm 2000");
    // A new login (another account) and its loss: from the first wait too.
    m.Login("+862", "pw");
    m.Registered();
    m.Lost(CAAS_REASON_CONNECTION_LOST);
    EXPECT_EQ(ports.Take().back(), "arm 1000");
    EXPECT_EQ(failOnce(UINT32_MAX), "arm 2000");
}

TEST(CaasAccount, LogoutEdges) {
    const Lines atOnce = {"I logout requested", "I user status 0 -> 4 reason 0", "status 0->4/0", "leave", "forget",
                          "disarm", "I user status 4 -> 0 reason 0", "status 4->0/0", "drop calls 5"};
    RunScenarios({
        {"never logged in: 4 and 0 at once; shutting down: nothing to end",
         SwitchLike(),
         {{Step::Logout, 0, "", atOnce, State::Offline},
          {Step::LogoutStopping, 0, "", {"I logout requested"}, State::Offline}}},
    });

    FakePorts ports;
    AccountStatus m(ports, SwitchLike());
    // Online, but the un-registration cannot be sent: the account is left and ends at once.
    m.Login("+861", "pw");
    m.Registered();
    ports.Take();
    ports.unregisterSends = false;
    m.Logout(true);
    EXPECT_EQ(ports.Take(), (Lines{"I logout requested", "I user status 1 -> 4 reason 0", "status 1->4/0", "unregister",
                                   "leave", "forget", "disarm", "I user status 4 -> 0 reason 0", "status 4->0/0",
                                   "drop calls 5"}));
    EXPECT_EQ(m.Account(), "");

    // A second logout while the first waits for its answer: no second report.
    ports.unregisterSends = true;
    m.Login("+861", "pw");
    m.Registered();
    ports.Take();
    m.Logout(false);
    EXPECT_EQ(m.Account(), "+861");  // the un-registration's challenge still needs them
    EXPECT_EQ(m.Password(), "pw");
    ports.Take();
    m.Logout(false);
    EXPECT_EQ(ports.Take(), (Lines{"I logout requested"}));
    m.Unregistered(true);
    EXPECT_EQ(m.Account(), "");
    EXPECT_EQ(m.Password(), "");
}

// Outcomes out of turn change nothing.
TEST(CaasAccount, OutcomesOutOfTurnAreIgnored) {
    FakePorts ports;
    AccountStatus m(ports, SipLike());
    m.Registered();
    m.AttemptFailed(CAAS_REASON_REFUSED, "late");
    m.Lost(CAAS_REASON_CONNECTION_LOST);
    m.Unregistered(true);
    m.Timer();
    EXPECT_EQ(ports.Take(), Lines{});
    EXPECT_EQ(m.state(), State::Offline);

    m.Login("+861", "pw");
    ports.Take();
    m.Lost(CAAS_REASON_CONNECTION_LOST);  // not online yet
    m.Unregistered(false);
    EXPECT_EQ(ports.Take(), Lines{});
    m.Registered();
    ports.Take();
    m.AttemptFailed(CAAS_REASON_UNREACHABLE, "late");  // online: an old attempt's answer
    m.Registered();                                    // a refresh
    m.Unregistered(true);
    m.Timer();
    EXPECT_EQ(ports.Take(), Lines{});
    EXPECT_EQ(m.state(), State::Online);
}

}  // namespace
