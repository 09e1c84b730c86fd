// needs-sims: voice
// The voice SDK against the voice switch simulator: registration, logout, calls in both
// directions, DTMF, and a switch that is down, silent, drops the link or sends garbage.
#include "caas_fixture.h"

#include <thread>
#include <vector>

using namespace caastest;

namespace {

// The simulator outlives the single test, so SetUp puts it and the recorder back to a known state
// each time. The tests drive both ends: the SDK through its C API, the switch through the control
// connection. They then compare three views of the same event: the notices in the recorder, the
// lines the switch received and the SDK's log.
class CaasEngine : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = EnvPort("DC_SIM_VOICE_PORT");
        int control = EnvPort("DC_SIM_VOICE_CONTROL");
        // The skip leaves SetUp at once and the test body does not run, but GoogleTest still calls
        // TearDown. CAAS_SysDestroy is then called on an SDK that was never started.
        if (m_port == 0 || control == 0) GTEST_SKIP() << "no voice switch simulator (run through CTest)";
        m_sim.reset(new SimControl(control));
        ASSERT_TRUE(m_sim->Connected());
        ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("reset")));
        Recorder::Get().Reset();
    }
    // The SDK goes first and the recorder is cleared after it, so notices that arrive up to the
    // shutdown do not stay behind for the next test. A test may have called CAAS_SysDestroy itself
    // already, so the result is not checked here.
    void TearDown() override {
        CAAS_SysDestroy();
        Recorder::Get().Reset();
    }

    // Starts the SDK the way the product does, with a given voice.conf (or none).
    void StartSdk(const std::optional<std::string>& config) {
        // A test may start the SDK several times on the same tree. Without a config the file of
        // the earlier start has to be removed, or the "no voice.conf" case would run with the
        // settings of the case before it.
        if (config)
            m_tree.WriteConfig(*config);
        else
            m_tree.RemoveConfig();
        ASSERT_EQ(CAAS_SysInit(m_tree.HwConfigDir().c_str(), "log.txt", "V1.2.1.77-02230000"), CAAS_OK);
        CAAS_DbSQLiteSetup();
        CAAS_UserInit();
        CAAS_CallHmeAudioSetup();
        CAAS_CallInit();
        CAAS_CallLogCfgSetInt(0, 1);
        ASSERT_EQ(CAAS_SysLoadTls(&CAAS_SvnTlsHelper), CAAS_OK);
        RegisterAll();
    }
    void StartSdk() { StartSdk(SwitchConfig(m_port)); }

    // CAAS_OK means only that the login was taken on. A wrong password or an unreachable switch
    // also returns CAAS_OK here and shows up later as a status notice, so callers await that
    // notice for the outcome.
    int Login(const char* account, const char* password) {
        CAAS_XBUF b = CAAS_XBufCreate("save password");
        CAAS_XBufAddFieldInt(b, 2, 1);
        CAAS_UserSetCfgValue(34, 2147483647, "3");
        int rc = CAAS_UserLogin(account, 0, password, 0, b);
        // The current user is set only for a login that was taken on. The buffer is deleted on
        // both paths, and only after the login call that was given it.
        if (rc == CAAS_OK) CAAS_UserSetCurUser(account);
        CAAS_XBufDelete(b);
        return rc;
    }

    // Ends only when status 1 has been reported, so a test can place calls right after it. It
    // returns void because ASSERT needs that.
    void LoginOnline(const char* account = "+8613900000001", const char* password = "s3cret-pw") {
        ASSERT_EQ(Login(account, password), CAAS_OK);
        auto s = Recorder::Get().Await(Status(1));
        ASSERT_TRUE(s) << Recorder::Get().Dump();
        EXPECT_EQ(s->reason, 0);
    }

    // An outgoing call answered by the switch; returns its ID.
    uint32_t ConnectedCall(const char* number) {
        // This helper returns a value, so it can use only EXPECT: a failure is recorded and the
        // test goes on with whatever ID came back. An ID of 0 means that no call was made.
        uint32_t id = CAAS_CallAudio(number, 0, 0);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_CONNECTED, id))) << Recorder::Get().Dump();
        return id;
    }

    // Returns once the engine has handled every line the switch sent before: the switch
    // pings, the engine's answer comes after all earlier lines.
    void SyncWithEngine() {
        // The position in the event list is taken before the probe. With next = 12 the wait looks
        // from event 12 on, so a PONG to an earlier probe cannot satisfy it and end the wait too
        // soon.
        rapidjson::Document events = m_sim->Call("events");
        const int64_t next = SimControl::Int(events, "next");
        ASSERT_GE(next, 0) << SimControl::ToText(events);
        ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("probe")));
        ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("wait timeout=5 since=" + std::to_string(next) + " PONG")));
    }

    // No "since" is given, so a test can ask after the fact: REGISTER is looked for when the login
    // is already over. A text that may occur twice in one test needs a more exact match, such as
    // the call's ref.
    bool SimSaw(const std::string& text, double seconds = 5) {
        std::ostringstream cmd;
        cmd << "wait timeout=" << seconds << " " << text;
        return SimControl::Ok(m_sim->Cmd(cmd.str()));
    }

    int m_port = 0;
    std::unique_ptr<SimControl> m_sim;
    TempTree m_tree;
};

TEST_F(CaasEngine, LoginGoesOnlineWithoutSendingOrLoggingThePassword) {
    StartSdk();
    LoginOnline("+8613900000001", "pw-never-in-clear");
    // Exactly one notice is expected for the whole login, a change from 0 straight to 1, so a new
    // intermediate report would fail here.
    auto all = Recorder::Get().All();
    ASSERT_EQ(all.size(), 1u) << Recorder::Get().Dump();
    EXPECT_EQ(all[0].oldStatus, 0);
    EXPECT_EQ(all[0].extra, 0);
    EXPECT_EQ(all[0].service, "10010");
    EXPECT_TRUE(SimSaw("REGISTER +8613900000001"));

    std::string events = m_sim->Cmd("events");
    EXPECT_EQ(events.find("pw-never-in-clear"), std::string::npos) << events;
    // The SDK is shut down before its log is read, so what it writes while closing is searched for
    // the password too.
    CAAS_SysDestroy();
    std::string log = m_tree.ReadLog();
    // The account must be in the log. This also shows that the right file was read: an empty text
    // would pass the password check below without proving anything.
    EXPECT_NE(log.find("+8613900000001"), std::string::npos) << "the SDK log is beside hwconfig";
    EXPECT_EQ(log.find("pw-never-in-clear"), std::string::npos) << log;
}

TEST_F(CaasEngine, TheSwitchChecksTheDigestOfThePassword) {
    // With an account in its table the switch checks passwords and refuses unknown accounts. The
    // other tests add none and may log in with any account and password.
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("account +861 right-password")));
    StartSdk();
    ASSERT_EQ(Login("+861", "wrong-password"), CAAS_OK);
    auto refused = Recorder::Get().Await(Status(0));
    ASSERT_TRUE(refused) << Recorder::Get().Dump();
    EXPECT_EQ(refused->reason, CAAS_REASON_REFUSED);

    ASSERT_EQ(Login("+862", "right-password"), CAAS_OK);  // not in the table
    refused = Recorder::Get().Await(Status(0));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, CAAS_REASON_REFUSED);

    // The same SDK instance gets online after two refusals, so a refused login must leave nothing
    // behind that blocks the next one.
    LoginOnline("+861", "right-password");
}

TEST_F(CaasEngine, LoginArgumentsAreChecked) {
    // The SDK has to run for this test: after CAAS_SysDestroy a login answers CAAS_ERR_STATE,
    // which would hide the parameter checks.
    StartSdk();
    struct Case {
        const char* account;
        int accountType;
        const char* password;
    } cases[] = {
        {nullptr, 0, "pw"}, {"", 0, "pw"}, {"has blank", 0, "pw"}, {"line\nbreak", 0, "pw"}, {"+86", 0, nullptr},
        {"+86", 1, "pw"},
    };
    // The blank and the line break matter because the account travels in a text line such as
    // "REGISTER +8613900000001", which they would split. The null buffer is no part of the error:
    // each case has a bad account, type or password.
    for (const Case& c : cases) EXPECT_EQ(CAAS_UserLogin(c.account, c.accountType, c.password, 0, nullptr), CAAS_ERR_PARAM);
    // Nothing was started, so nothing is reported.
    EXPECT_FALSE(Recorder::Get().Await(Named(CAAS_NTY_USER_STATUS_CHANGED), 300));
}

// Each failure ends as one status report with its own reason, and the reason in words that
// the SDK's log gives, and nothing waits forever.
TEST_F(CaasEngine, LoginFailuresReportTheirReason) {
    // A config of nullopt means no voice.conf at all, and a null simSetup leaves the switch
    // answering normally. Port 70000 is above 65535, the highest TCP port.
    struct Case {
        const char* what;
        std::optional<std::string> config;
        const char* simSetup;
        int reason;
    } cases[] = {
        {"switch down", SwitchConfig(ClosedPort()), nullptr, CAAS_REASON_UNREACHABLE},
        {"no voice.conf", std::nullopt, nullptr, CAAS_REASON_NOT_CONFIGURED},
        {"no switch_port", std::string("engine = switch\nswitch_host = 127.0.0.1\n"), nullptr,
         CAAS_REASON_NOT_CONFIGURED},
        {"unknown engine", "engine = voip\n" + SwitchConfig(m_port), nullptr, CAAS_REASON_NOT_CONFIGURED},
        {"port out of range", std::string("switch_port = 70000\n"), nullptr, CAAS_REASON_NOT_CONFIGURED},
        {"silent switch", SwitchConfig(m_port), "silent on", CAAS_REASON_PROTOCOL},
        {"refused", SwitchConfig(m_port), "refuse +8613900000001", CAAS_REASON_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset the "silent on" of one case would still hold in the next, and
        // "refused" would end with the wrong reason.
        ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("reset")));
        if (c.simSetup) {
            ASSERT_TRUE(SimControl::Ok(m_sim->Cmd(c.simSetup)));
        }
        Recorder::Get().Reset();
        StartSdk(c.config);
        // The login call succeeds in every case, even with no configuration. The failure comes as
        // a notice from status 0 to 0, told from others by its reason.
        ASSERT_EQ(Login("+8613900000001", "pw"), CAAS_OK);
        auto s = Recorder::Get().Await(Named(CAAS_NTY_USER_STATUS_CHANGED));
        ASSERT_TRUE(s) << "no status report";
        EXPECT_EQ(s->oldStatus, 0);
        EXPECT_EQ(s->newStatus, 0);
        EXPECT_EQ(s->reason, c.reason);
        EXPECT_FALSE(s->reasonText.empty());
        // The "] " before and the line break after make the match cover a whole log message, so a
        // reason that is only part of a longer line does not count.
        EXPECT_NE(m_tree.ReadLog().find("] " + s->reasonText + "\n"), std::string::npos)
            << s->reasonText << "\n" << m_tree.ReadLog();
        // A call on an account that is not online ends at once.
        uint32_t id = CAAS_CallAudio("100", 0, 0);
        // The call still gets an ID of its own although it cannot be made, so its end can be
        // reported under that ID.
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
        // Each case needs its own shutdown, because the next one writes another voice.conf and
        // initialises the SDK again.
        EXPECT_EQ(CAAS_SysDestroy(), CAAS_OK);
    }
}

TEST_F(CaasEngine, LogoutReportsFourThenZero) {
    StartSdk();
    LoginOnline();
    ASSERT_EQ(CAAS_UserLogout(0), CAAS_OK);
    auto four = Recorder::Get().Await(Status(4));
    ASSERT_TRUE(four) << Recorder::Get().Dump();
    EXPECT_EQ(four->oldStatus, 1);
    auto zero = Recorder::Get().Await(Status(0));
    ASSERT_TRUE(zero) << Recorder::Get().Dump();
    EXPECT_EQ(zero->oldStatus, 4);
    EXPECT_EQ(zero->reason, 0);
    EXPECT_TRUE(SimSaw("UNREGISTER +8613900000001"));

    // Logged out already (and never connected): 4 and 0 at once.
    ASSERT_EQ(CAAS_UserLogout(0), CAAS_OK);
    // The old status tells this notice from the one of the first logout: that went from 1 to 4,
    // this one goes from 0 to 4.
    four = Recorder::Get().Await(Status(4));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->oldStatus, 0);
    zero = Recorder::Get().Await(Status(0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->oldStatus, 4);

    // And online again afterwards.
    LoginOnline();
}

// Nobody hangs up here: the logout alone has to end the running call.
TEST_F(CaasEngine, LogoutEndsTheCallAfterTheStatusReport) {
    StartSdk();
    LoginOnline();
    uint32_t id = ConnectedCall("200300");
    ASSERT_EQ(CAAS_UserLogout(0), CAAS_OK);
    ASSERT_TRUE(Recorder::Get().Await(Status(0)));
    // The termed notice of the dropped call comes after 4 -> 0.
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id))) << Recorder::Get().Dump();
}

TEST_F(CaasEngine, OutgoingCallRingsConnectsAndEnds) {
    StartSdk();
    LoginOnline();
    uint32_t id = CAAS_CallAudio("13800138000", 0, 0);
    ASSERT_NE(id, 0u);
    // Field 6 holds the far number as soon as the call is placed, before the switch has answered.
    // Field 5 has no value for this call.
    const char* farNum = CAAS_CallGetInfoStr(id, 6);
    ASSERT_NE(farNum, nullptr);
    EXPECT_STREQ(farNum, "13800138000");
    EXPECT_EQ(CAAS_CallGetInfoStr(id, 5), nullptr);

    ASSERT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_ALERTING, id))) << Recorder::Get().Dump();
    ASSERT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_CONNECTED, id))) << Recorder::Get().Dump();
    // The switch knows an outgoing call by "o" and the SDK's ID, so call 7 is "o7" in its events.
    EXPECT_TRUE(SimSaw("CALL o" + std::to_string(id) + " 13800138000"));
    // The dial session it is reported under: the SDK's log names it in the call's lines.
    EXPECT_EQ(CAAS_CallSetInfoStr(id, CAAS_CALL_INFO_SESSION_ID, "5f0c-sess"), CAAS_OK);
    // The session ID can be set, the far number cannot, and null is refused. The offset of 1000
    // gives an ID that no call in this test has.
    EXPECT_EQ(CAAS_CallSetInfoStr(id, CAAS_CALL_INFO_FAR_NUMBER, "x"), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_CallSetInfoStr(id, CAAS_CALL_INFO_SESSION_ID, nullptr), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_CallSetInfoStr(id + 1000, CAAS_CALL_INFO_SESSION_ID, "other"), CAAS_ERR_NOT_FOUND);

    ASSERT_EQ(CAAS_CallTerm(id, 0), CAAS_OK);
    ASSERT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
    EXPECT_TRUE(SimSaw("TERM o" + std::to_string(id)));
    // For call 7 the tag reads " (dial session 5f0c-sess, switch ref o7)". It closes both the line
    // that names the session and the line that reports the end.
    const std::string tag = " (dial session 5f0c-sess, switch ref o" + std::to_string(id) + ")";
    const std::string log = m_tree.ReadLog();
    EXPECT_NE(log.find("] call " + std::to_string(id) + " is" + tag + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] call " + std::to_string(id) + " ended: 1 (hung up)" + tag + "\n"), std::string::npos) << log;
    // The call is gone.
    EXPECT_EQ(CAAS_CallGetInfoStr(id, 6), nullptr);
    EXPECT_EQ(CAAS_CallTerm(id, 0), CAAS_ERR_NOT_FOUND);

    // The far end hangs up by itself.
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("rule 555 hangup 0.2")));
    // The rule lets the switch answer and then hang up by itself, so the end arrives without any
    // CAAS_CallTerm.
    uint32_t id2 = ConnectedCall("555");
    EXPECT_NE(id2, id);
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id2))) << Recorder::Get().Dump();
}

TEST_F(CaasEngine, CallsThatAreNotAnsweredEndWithoutConnecting) {
    StartSdk();
    LoginOnline();
    struct Case {
        const char* rule;
        int cause;
    } cases[] = {{"busy", CAAS_CAUSE_BUSY}, {"reject", CAAS_CAUSE_REJECTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_TRUE(SimControl::Ok(m_sim->Cmd(std::string("rule 777 ") + c.rule)));
        // The recorder still holds the login and the earlier case. Starting from this count limits
        // the check to the notices of the present call.
        size_t before = Recorder::Get().Count();
        uint32_t id = CAAS_CallAudio("777", 0, 0);
        auto termed = Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id));
        ASSERT_TRUE(termed) << Recorder::Get().Dump();
        auto all = Recorder::Get().All();
        for (size_t i = before; i < all.size(); ++i) {
            EXPECT_FALSE(all[i].name == CAAS_NTY_CALL_CONNECTED) << Recorder::Get().Dump();
            // The cause is read from the status notice of the ended state, not from the termed
            // notice that the test awaited.
            if (all[i].name == CAAS_NTY_CALL_STATUS_CHANGED && all[i].state == CAAS_CALL_STATE_TERMED) {
                EXPECT_EQ(all[i].cause, c.cause);
            }
        }
    }
    // A number the switch would never answer ends when this side hangs up.
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("rule 888 noanswer")));
    uint32_t id = CAAS_CallAudio("888", 0, 0);
    // Waiting for the ringing first makes sure that the hang-up meets a call the switch already
    // knows.
    ASSERT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_ALERTING, id)));
    ASSERT_EQ(CAAS_CallTerm(id, 0), CAAS_OK);
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
}

TEST_F(CaasEngine, BadNumbersEndAtOnce) {
    StartSdk();
    LoginOnline();
    // A blank or line break would change the text line sent to the switch. Each such call gets an
    // ID and ends, and no CALL line may go out.
    for (const char* number : {"", "12 34", "12\n34"}) {
        uint32_t id = CAAS_CallAudio(number, 0, 0);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
    }
    uint32_t id = CAAS_CallAudio(nullptr, 0, 0);
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
    // The PONG follows whatever the engine sent before it. Without this wait a CALL still on its
    // way would be missed and the check below would pass too early.
    SyncWithEngine();
    std::string events = m_sim->Cmd("events");
    EXPECT_EQ(events.find("CALL"), std::string::npos) << events;
}

TEST_F(CaasEngine, IncomingCallIsOfferedAcceptedAndEndedByTheFarEnd) {
    StartSdk();
    LoginOnline();
    std::string reply = m_sim->Cmd("offer 02188886666");
    ASSERT_TRUE(SimControl::Ok(reply)) << reply;
    // The switch names an incoming call by this ref and the SDK by its own ID. The test needs
    // both: the ID for the API, the ref for the simulator.
    std::string ref = SimControl::Str(reply, "ref");
    auto inv = Recorder::Get().Await(Named(CAAS_NTY_CALL_INVITATION));
    ASSERT_TRUE(inv) << Recorder::Get().Dump();
    EXPECT_NE(inv->id, 0u);
    EXPECT_TRUE(inv->farKnown);
    EXPECT_EQ(inv->farNum, "02188886666");

    ASSERT_EQ(CAAS_CallAudioAccept(inv->id, 0, 0), CAAS_OK);
    ASSERT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_CONNECTED, inv->id))) << Recorder::Get().Dump();
    EXPECT_TRUE(SimSaw("ACCEPT " + ref));

    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("hangup " + ref)));
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, inv->id)));
    // Accepting a call that is gone, or an outgoing one, is refused.
    EXPECT_EQ(CAAS_CallAudioAccept(inv->id, 0, 0), CAAS_ERR_NOT_FOUND);
    // This call exists, yet accepting it gives the same error as a call that is gone, since only
    // an invitation can be accepted.
    uint32_t out = CAAS_CallAudio("100", 0, 0);
    EXPECT_EQ(CAAS_CallAudioAccept(out, 0, 0), CAAS_ERR_NOT_FOUND);
}

TEST_F(CaasEngine, TermRejectsAnInvitation) {
    StartSdk();
    LoginOnline();
    std::string reply = m_sim->Cmd("offer 4001");
    ASSERT_TRUE(SimControl::Ok(reply));
    std::string ref = SimControl::Str(reply, "ref");
    auto inv = Recorder::Get().Await(Named(CAAS_NTY_CALL_INVITATION));
    ASSERT_TRUE(inv);
    ASSERT_EQ(CAAS_CallTerm(inv->id, 0), CAAS_OK);
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, inv->id)));
    EXPECT_TRUE(SimSaw("TERM " + ref));
    std::string status = m_sim->Cmd("status");
    // The quotes are part of the search, so a ref that is merely the beginning of a longer one
    // does not match. The TERM was awaited before, so the switch has already received it.
    EXPECT_EQ(status.find("\"" + ref + "\""), std::string::npos) << status;
}

TEST_F(CaasEngine, AFloodOfInvitationsIsCappedAndTheRestRejected) {
    StartSdk();
    LoginOnline();
    std::vector<std::string> refs;
    // 70 offers from the numbers 51000 to 51069 go past the limit of 64 open invitations. None is
    // accepted or ended, so the first 64 keep their places and the last six, at index 64 to 69,
    // must be turned down.
    for (int i = 0; i < 70; ++i) {
        std::string reply = m_sim->Cmd("offer 5" + std::to_string(1000 + i));
        ASSERT_TRUE(SimControl::Ok(reply)) << reply;
        refs.push_back(SimControl::Str(reply, "ref"));
    }
    // The count is only final when the engine has handled all 70 offers, which the answer to the
    // probe shows.
    SyncWithEngine();
    size_t invitations = 0;
    for (const Nty& n : Recorder::Get().All()) invitations += n.name == CAAS_NTY_CALL_INVITATION;
    EXPECT_EQ(invitations, 64u);
    // The engine turned the rest down at the switch.
    for (size_t i = 64; i < refs.size(); ++i) EXPECT_TRUE(SimSaw("TERM " + refs[i], 2)) << refs[i];
}

TEST_F(CaasEngine, DtmfDigitsReachTheSwitchInOrder) {
    StartSdk();
    LoginOnline();
    uint32_t id = ConnectedCall("95555");
    const std::string digits = "0123456789*#";
    // The API takes the character less 48, cut to one byte. '0' to '9' become 0 to 9, while '*'
    // (42) gives -6 or 250, and '#' (35) gives -13 or 243.
    for (char c : digits) EXPECT_EQ(CAAS_CallSendDtmf(id, static_cast<unsigned char>(c - 48)), CAAS_OK) << c;
    // '*' and '#' travel as 250 and 243.
    EXPECT_EQ(static_cast<unsigned char>('*' - 48), 250);
    EXPECT_EQ(static_cast<unsigned char>('#' - 48), 243);
    // Not a DTMF character, and an unknown call.
    EXPECT_EQ(CAAS_CallSendDtmf(id, static_cast<unsigned char>('x' - 48)), CAAS_ERR_PARAM);
    // 'x' becomes 72 and the blank becomes 240, neither of them a code of the twelve digits.
    EXPECT_EQ(CAAS_CallSendDtmf(id, static_cast<unsigned char>(' ' - 48)), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_CallSendDtmf(id + 1000, 1), CAAS_ERR_NOT_FOUND);

    std::string ref = "o" + std::to_string(id);
    // '#' is sent last, so once it has arrived the other eleven are there too and the whole string
    // can be compared.
    ASSERT_TRUE(SimSaw("DTMF " + ref + " #"));
    std::string reply = m_sim->Cmd("dtmf " + ref);
    EXPECT_EQ(SimControl::Str(reply, "digits"), digits) << reply;
    CAAS_CallTerm(id, 0);
}

TEST_F(CaasEngine, LostSwitchDuringACallReportsStatusTwoAndReRegisters) {
    StartSdk();
    LoginOnline();
    uint32_t id = ConnectedCall("12345");
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("drop")));

    auto lost = Recorder::Get().Await(Status(2));
    ASSERT_TRUE(lost) << Recorder::Get().Dump();
    EXPECT_EQ(lost->oldStatus, 1);
    EXPECT_EQ(lost->reason, CAAS_REASON_CONNECTION_LOST);
    // The call's end follows the status report.
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id))) << Recorder::Get().Dump();
    // After its termed notice the ID is unknown to the API, although the same call was connected a
    // moment ago.
    EXPECT_EQ(CAAS_CallSendDtmf(id, 1), CAAS_ERR_NOT_FOUND);

    // The test does not log in again: the engine registers by itself, and the old status 2 shows
    // that it came back from the lost link.
    auto back = Recorder::Get().Await(Status(1));
    ASSERT_TRUE(back) << Recorder::Get().Dump();
    EXPECT_EQ(back->oldStatus, 2);
    EXPECT_EQ(back->reason, 0);
    // A new call proves that the second registration carries calls, not just that the status
    // changed.
    ConnectedCall("12345");
}

TEST_F(CaasEngine, ASwitchThatFallsSilentIsFoundByTheKeepAlive) {
    // The interval is set short so that the PING, and later the discovery of the silence, come
    // within the time the test waits.
    StartSdk(SwitchConfig(m_port) + "keepalive_interval = 0.3\n");
    LoginOnline();
    // Idle but alive: the switch answers the engine's PINGs and nothing changes.
    ASSERT_TRUE(SimSaw("PING"));
    SyncWithEngine();
    // No notice may come, so a good run always spends the full 500 ms here.
    EXPECT_FALSE(Recorder::Get().Await(Named(CAAS_NTY_USER_STATUS_CHANGED), 500)) << Recorder::Get().Dump();

    uint32_t id = ConnectedCall("700");
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("silent on")));  // no FIN, no answers
    auto lost = Recorder::Get().Await(Status(2));
    ASSERT_TRUE(lost) << Recorder::Get().Dump();
    EXPECT_EQ(lost->reason, CAAS_REASON_CONNECTION_LOST);
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
    // The switch has to answer again before the engine can register. The loss is awaited first, or
    // the silence might end before the keep-alive noticed it.
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("silent off")));
    auto back = Recorder::Get().Await(Status(1));
    ASSERT_TRUE(back) << Recorder::Get().Dump();
    EXPECT_EQ(back->oldStatus, 2);
}

TEST_F(CaasEngine, GarbageFromTheSwitch) {
    StartSdk();
    LoginOnline();
    uint32_t id = ConnectedCall("31337");

    // A few lines the engine does not know, one of them about a call it never had:
    // ignored, nothing is delivered, the call goes on.
    size_t before = Recorder::Get().Count();
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("garbage soft")));
    // Equal counts mean something only when the engine has read the unknown lines, so the probe
    // goes behind them.
    SyncWithEngine();
    EXPECT_EQ(Recorder::Get().Count(), before) << Recorder::Get().Dump();
    EXPECT_EQ(CAAS_CallSendDtmf(id, 5), CAAS_OK);

    // A stream of random bytes: the link is given up like a lost one, then re-registered.
    ASSERT_TRUE(SimControl::Ok(m_sim->Cmd("garbage")));
    auto lost = Recorder::Get().Await(Status(2));
    ASSERT_TRUE(lost) << Recorder::Get().Dump();
    // The course is that of a dropped link, but the reason differs: CAAS_REASON_PROTOCOL here,
    // CAAS_REASON_CONNECTION_LOST there.
    EXPECT_EQ(lost->reason, CAAS_REASON_PROTOCOL);
    EXPECT_TRUE(Recorder::Get().Await(CallNty(CAAS_NTY_CALL_TERMED, id)));
    ASSERT_TRUE(Recorder::Get().Await(Status(1))) << Recorder::Get().Dump();
}

TEST_F(CaasEngine, SysDestroyEndsDeliveryAndTheApi) {
    StartSdk();
    LoginOnline();
    uint32_t id = ConnectedCall("600");
    // The parts are shut down in the reverse order of StartSdk: calls, then the user, then the
    // system. The call is still connected and the account online at this point.
    ASSERT_EQ(CAAS_CallDestroy(), CAAS_OK);
    ASSERT_EQ(CAAS_UserDestroy(), CAAS_OK);
    ASSERT_EQ(CAAS_SysDestroy(), CAAS_OK);
    // Notices delivered during the shutdown are not judged. The count is taken after it, and from
    // there on nothing may be added.
    size_t count = Recorder::Get().Count();
    // The switch hears the logout; nobody hears about it here.
    EXPECT_TRUE(SimSaw("DISCONNECT"));
    EXPECT_EQ(Recorder::Get().Count(), count) << Recorder::Get().Dump();
    // A stopped SDK gives no ID at all. This differs from an account that is offline, where the
    // call gets an ID and then ends.
    EXPECT_EQ(CAAS_CallAudio("600", 0, 0), 0u);
    // The stopped state is reported before the ID is looked at: the answer is CAAS_ERR_STATE, not
    // the CAAS_ERR_NOT_FOUND of a running SDK.
    EXPECT_EQ(CAAS_CallTerm(id, 0), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_UserLogin("+86", 0, "pw", 0, nullptr), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_CallGetInfoStr(id, 6), nullptr);
}

}  // namespace
