// The SIP engine behind the CAAS_* functions: its configuration keys, its registration
// client's decisions on the registrar's answers (plain values, no stack), and registration,
// logout and call placement against a small UDP registrar of the test's own. Calls with
// media run end to end against Kamailio and SIPp.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "caas/HwConfig.h"
#include "caas/Power.h"
#include "caas/SdkLog.h"
#include "caas/caas.h"
#include "caas/sip/SipRegistration.h"
#include "caas_fixture.h"
#include "framework/FilePath.h"
#include "support/Net.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace caastest;
using caas::HwConfig;

namespace {

TEST(CaasSipConfig, KeysAndTheirChecks) {
    // What a call hears and says: parsed in every build.
    {
        const std::string sw = "switch_port = 5070\n";
        EXPECT_EQ(HwConfig::Parse(sw).audio, "file");  // the default
        for (const char* mode : {"file", "device", "none"}) {
            HwConfig a = HwConfig::Parse(sw + "audio = " + mode + "\n");
            ASSERT_TRUE(a.usable) << a.error;
            EXPECT_EQ(a.audio, mode);
        }
        for (const char* bad : {"audio = speaker\n", "audio =\n", "audio = File\n"}) {
            HwConfig a = HwConfig::Parse(sw + bad);
            EXPECT_FALSE(a.usable) << bad;
            EXPECT_NE(a.error.find("line 2"), std::string::npos) << bad << " -> " << a.error;
            EXPECT_NE(a.error.find("audio must be"), std::string::npos) << a.error;
        }
    }
    const std::string base = "engine = sip\nsip_registrar = 127.0.0.1:5080\nsip_bind = 127.0.0.1\n";
    HwConfig c = HwConfig::Parse(base +
                                 "sip_transport = tcp\nsip_port = 5062\nrtp_ports = 40000-40100\ndtmf = info\n"
                                 "register_expires = 120\nplay_file = hold.wav\nrecord_dir = rec\n");
    ASSERT_TRUE(c.usable) << c.error;
    EXPECT_EQ(c.engine, "sip");
    EXPECT_EQ(c.sipRegistrarHost, "127.0.0.1");
    EXPECT_EQ(c.sipRegistrarPort, 5080);
    EXPECT_EQ(c.sipDomain, "127.0.0.1");  // the registrar's host unless named
    EXPECT_EQ(c.sipTransport, "tcp");
    EXPECT_EQ(c.sipPort, 5062);
    EXPECT_EQ(c.rtpPortMin, 40000);
    EXPECT_EQ(c.rtpPortMax, 40100);
    EXPECT_TRUE(c.dtmfInfo);
    EXPECT_EQ(c.registerExpiresS, 120);
    EXPECT_EQ(c.rtpTimeoutMs, 30000);  // the default
    EXPECT_EQ(HwConfig::Parse(base + "rtp_timeout = 0\n").rtpTimeoutMs, 0);
    EXPECT_EQ(HwConfig::Parse(base + "rtp_timeout = 2.5\n").rtpTimeoutMs, 2500);
    EXPECT_EQ(c.ringTimeoutMs, 60000);  // the default
    EXPECT_EQ(HwConfig::Parse(base + "ring_timeout = 0\n").ringTimeoutMs, 0);
    EXPECT_EQ(HwConfig::Parse(base + "ring_timeout = 1.5\n").ringTimeoutMs, 1500);
    EXPECT_FALSE(c.acceptFromAny);  // only the registrar unless told
    EXPECT_TRUE(HwConfig::Parse(base + "accept_from = any\n").acceptFromAny);
    EXPECT_FALSE(HwConfig::Parse(base + "accept_from = proxy\n").acceptFromAny);
    // Sound devices by name, blanks inside kept; none named: the defaults.
    HwConfig dev = HwConfig::Parse(base + "audio = device\naudio_in = Microphone (USB Headset)\naudio_out =  Speakers \n");
    ASSERT_TRUE(dev.usable) << dev.error;
    EXPECT_EQ(dev.audioIn, "Microphone (USB Headset)");
    EXPECT_EQ(dev.audioOut, "Speakers");
    EXPECT_EQ(c.audioIn, "");
    EXPECT_EQ(c.audioOut, "");
    EXPECT_TRUE(c.concealment);  // the default
    EXPECT_FALSE(HwConfig::Parse(base + "concealment = off\n").concealment);
    EXPECT_TRUE(HwConfig::Parse(base + "concealment = on\n").concealment);
    EXPECT_NE(HwConfig::Parse(base + "concealment = no\n").error.find("concealment must be on or off"), std::string::npos);
    HwConfig d = HwConfig::Parse("engine = sip\nsip_registrar = proxy.example\nsip_bind = 10.1.2.3\nsip_domain = voice.example\n");
    ASSERT_TRUE(d.usable) << d.error;
    EXPECT_EQ(d.sipRegistrarPort, 5060);
    EXPECT_EQ(d.sipDomain, "voice.example");
    EXPECT_FALSE(d.dtmfInfo);  // RFC 2833 unless asked
    // tls: port 5061 unless the registrar names one (in either order of the keys), and the
    // CA file beside the other relative paths of the hwconfig folder.
    struct TlsCase {
        std::string text;
        int port;
    } tlsCases[] = {
        {"engine = sip\nsip_transport = tls\nsip_registrar = proxy.example\n", 5061},
        {"engine = sip\nsip_registrar = proxy.example\nsip_transport = tls\n", 5061},
        {"engine = sip\nsip_registrar = proxy.example:5060\nsip_transport = tls\n", 5060},
        {"engine = sip\nsip_registrar = proxy.example:443\nsip_transport = tls\ntls_ca_file = /etc/ca.pem\n", 443},
    };
    for (const TlsCase& t : tlsCases) {
        HwConfig x = HwConfig::Parse(t.text);
        ASSERT_TRUE(x.usable) << t.text << " -> " << x.error;
        EXPECT_TRUE(x.SipTls()) << t.text;
        EXPECT_EQ(x.sipRegistrarPort, t.port) << t.text;
        EXPECT_EQ(x.sipRegistrarHost, "proxy.example");
    }
    EXPECT_EQ(HwConfig::Parse(tlsCases[3].text).tlsCaFile, "/etc/ca.pem");
    EXPECT_TRUE(HwConfig::Parse(tlsCases[0].text).tlsCaFile.empty());  // the system's roots
    EXPECT_FALSE(c.SipTls());
    // sip_bind: auto unless one address is named.
    for (const std::string& text : {std::string("engine = sip\nsip_registrar = 127.0.0.1\n"), base + "sip_bind = auto\n"}) {
        HwConfig a = HwConfig::Parse(text);
        ASSERT_TRUE(a.usable) << text << " -> " << a.error;
        EXPECT_TRUE(a.SipBindAuto()) << text;
    }
    EXPECT_FALSE(c.SipBindAuto());
    EXPECT_EQ(c.sipBind, "127.0.0.1");
    // No switch_port is needed by the sip engine.
    struct Case {
        std::string text;
        const char* error;
    } bad[] = {
        {"engine = sip\nsip_bind = 127.0.0.1\n", "no sip_registrar"},
        {base + "sip_registrar = 127.0.0.1:0\n", "line 4"},
        {base + "sip_registrar = evil.example;transport=tls\n", "line 4"},
        {base + "sip_registrar = a b\n", "line 4"},
        {base + "sip_domain = x@y\n", "line 4"},
        {base + "sip_bind = 0.0.0.256\n", "line 4"},
        {base + "sip_bind = 127.0.0\n", "line 4"},
        {base + "sip_bind = localhost\n", "line 4"},
        {base + "sip_bind = 0.0.0.0\n", "line 4"},  // every address: that is auto's part
        {base + "sip_bind = Auto\n", "line 4"},
        {base + "sip_transport = sctp\n", "line 4"},
        {base + "sip_transport = TLS\n", "line 4"},
        {base + "tls_ca_file =\n", "line 4"},
        {base + "rtp_ports = 5000-4000\n", "line 4"},
        {base + "rtp_ports = 80-90\n", "line 4"},
        {base + "dtmf = inband\n", "line 4"},
        {base + "register_expires = 10\n", "line 4"},
        {base + "play_file =\n", "line 4"},
        {base + "rtp_timeout = -1\n", "line 4"},
        {base + "rtp_timeout = 30s\n", "line 4"},
        {base + "rtp_timeout =\n", "line 4"},
        {base + "ring_timeout = -5\n", "line 4"},
        {base + "ring_timeout = 1m\n", "line 4"},
        {base + "accept_from = registrar\n", "line 4"},
        {base + "accept_from =\n", "line 4"},
        {base + "audio_in =\n", "audio_in must name a device"},
        {base + "audio_out = " + std::string(201, 'x') + "\n", "audio_out must name a device"},
    };
    for (const Case& b : bad) {
        HwConfig x = HwConfig::Parse(b.text);
        EXPECT_FALSE(x.usable) << b.text;
        EXPECT_NE(x.error.find(b.error), std::string::npos) << b.text << " -> " << x.error;
    }
}

// What the registration client does with a final answer: registered (or gone), a
// challenge answered (as often as allowed, also by a farewell un-REGISTER), a longer expiry
// asked for (only within bounds, only longer, never for an un-REGISTER), or a failure with
// the status reason it is reported with.
TEST(CaasSipRegistration, TheAnswerDecidesTheNextStep) {
    using caas::RegisterStep;
    const RegisterStep done = RegisterStep::Done, auth = RegisterStep::Authenticate,
                       longer = RegisterStep::AskLonger, failed = RegisterStep::Failed;
    struct Case {
        int code;
        uint32_t asked;
        int rounds;
        uint32_t minExpires;
        RegisterStep step;
        int reason;  // if it ends the attempt
    } cases[] = {
        {200, 600, 0, 0, done, CAAS_REASON_PROTOCOL},
        {202, 600, 1, 0, done, CAAS_REASON_PROTOCOL},
        {200, 0, 0, 0, done, CAAS_REASON_PROTOCOL},  // the un-REGISTER confirmed
        {401, 600, 0, 0, auth, CAAS_REASON_REFUSED},
        {407, 600, 1, 0, auth, CAAS_REASON_REFUSED},
        {401, 600, 2, 0, failed, CAAS_REASON_REFUSED},  // answered twice: the credentials are wrong
        {407, 600, 2, 0, failed, CAAS_REASON_REFUSED},
        {401, 0, 1, 0, auth, CAAS_REASON_REFUSED},  // a farewell answers its challenge too
        {401, 0, 2, 0, failed, CAAS_REASON_REFUSED},
        {403, 600, 0, 0, failed, CAAS_REASON_REFUSED},
        {423, 600, 0, 3600, longer, CAAS_REASON_PROTOCOL},
        {423, 600, 1, 86400, longer, CAAS_REASON_PROTOCOL},
        {423, 600, 0, 86401, failed, CAAS_REASON_PROTOCOL},  // beyond the bound
        {423, 600, 0, 600, failed, CAAS_REASON_PROTOCOL},    // not longer: no endless round
        {423, 600, 0, 0, failed, CAAS_REASON_PROTOCOL},      // no Min-Expires
        {423, 0, 0, 3600, failed, CAAS_REASON_PROTOCOL},     // an un-REGISTER is not stretched
        {0, 600, 0, 0, failed, CAAS_REASON_UNREACHABLE},     // no answer at all
        {408, 600, 0, 0, failed, CAAS_REASON_UNREACHABLE},
        {503, 600, 0, 0, failed, CAAS_REASON_UNREACHABLE},
        {500, 600, 0, 0, failed, CAAS_REASON_PROTOCOL},
        {404, 600, 0, 0, failed, CAAS_REASON_PROTOCOL},
        {302, 600, 0, 0, failed, CAAS_REASON_PROTOCOL},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.code) + " to Expires " + std::to_string(c.asked) + " after " +
                                 std::to_string(c.rounds) + " rounds, Min-Expires " + std::to_string(c.minExpires);
        EXPECT_EQ(caas::NextStep(caas::RegisterAnswer{c.code, c.asked, c.rounds, c.minExpires}), c.step) << what;
        if (c.step != done) {
            EXPECT_EQ(caas::RegisterFailureReason(c.code), c.reason) << what;
        }
    }
}

// The refresh goes out at 90 % of the expiry granted: our contact's expires parameter,
// else the Expires header, else what was asked; a 0 granted means what was asked.
TEST(CaasSipRegistration, RefreshAtNinetyPercentOfTheExpiryGranted) {
    const std::optional<uint32_t> none;
    struct Case {
        std::optional<uint32_t> header, contact;
        uint64_t ms;
    } cases[] = {
        {none, none, 540000},
        {120, none, 108000},
        {120, 60, 54000},    // the contact's own expiry wins
        {none, 3600, 3240000},
        {120, 0, 540000},    // 0 in the contact: what was asked, not the header
        {0, none, 540000},
        {none, 4294967295u, 4294967295ull * 900},  // no overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(caas::RefreshAfterMs(600, c.header, c.contact), c.ms)
            << "Expires " << (c.header ? std::to_string(*c.header) : "-") << ", contact expires "
            << (c.contact ? std::to_string(*c.contact) : "-");
}

TEST(CaasSipRegistration, InstanceIdsAreVersion4Uuids) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"f81d4fae-7dec-41d0-a765-00a0c91e6bf6", true},
        {"f81d4fae-7dec-41d0-8765-00a0c91e6bf6", true},
        {"F81D4FAE-7DEC-41D0-A765-00A0C91E6BF6", false},  // we write lower case only
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", false},  // version 1
        {"f81d4fae-7dec-41d0-c765-00a0c91e6bf6", false},  // not the RFC 4122 variant
        {"f81d4fae7dec-41d0-a765-00a0c91e6bf6-", false},
        {"f81d4fae-7dec-41d0-a765-00a0c91e6bf", false},
        {"f81d4fae-7dec-41d0-a765-00a0c91e6bfg", false},
        {"f81d4fae-7dec-41d0-a765-00a0c91e6bf6\"", false},  // nothing that breaks out of the quotes
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(caas::IsInstanceUuid(c.text), c.ok) << c.text;
    EXPECT_EQ(caas::InstanceParams("f81d4fae-7dec-41d0-a765-00a0c91e6bf6"),
              ";+sip.instance=\"<urn:uuid:f81d4fae-7dec-41d0-a765-00a0c91e6bf6>\";reg-id=1");
}

// The instance id is made once and kept beside voice.conf: every later start reads the same
// one; a file that holds no id is replaced; a folder that cannot take the file gives an id
// of this run's own, said in the SDK log.
TEST(CaasSipRegistration, InstanceIdKeptBesideTheConfiguration) {
    dctest::TempDir tmp{"dcinst"};
    caas::SdkLog log;
    ASSERT_TRUE(log.Open(tmp.PathOf("log.txt")));
    const std::string dir = tmp.PathOf("hwconfig");
    std::filesystem::create_directories(dir);

    const std::string first = caas::LoadInstanceId(dir, log);
    EXPECT_TRUE(caas::IsInstanceUuid(first)) << first;
    EXPECT_EQ(tmp.Read("hwconfig/sip_instance"), first + "\n");
    EXPECT_EQ(caas::LoadInstanceId(dir, log), first);
    tmp.Write("hwconfig/sip_instance", first + "\r\n");  // edited on Windows: still it
    EXPECT_EQ(caas::LoadInstanceId(dir, log), first);

    tmp.Write("hwconfig/sip_instance", "not an id\n");
    const std::string second = caas::LoadInstanceId(dir, log);
    EXPECT_TRUE(caas::IsInstanceUuid(second)) << second;
    EXPECT_NE(second, first);
    EXPECT_EQ(tmp.Read("hwconfig/sip_instance"), second + "\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "hwconfig" / "sip_instance.new"));

    const std::string gone = tmp.PathOf("no/such/folder");
    const std::string own = caas::LoadInstanceId(gone, log);
    EXPECT_TRUE(caas::IsInstanceUuid(own));
    EXPECT_NE(caas::LoadInstanceId(gone, log), own);  // nothing kept: a new one each time
    EXPECT_NE(caas::LoadInstanceId("", log), caas::LoadInstanceId("", log));
    log.Close();
    const std::string text = tmp.Read("log.txt");
    EXPECT_NE(text.find("holds no instance id"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot be written"), std::string::npos) << text;
}

// A registrar on a loopback UDP port: answers every REGISTER with the status the test
// sets (200 with the contact and expiry asked for, or a refusal) and keeps what it got.
class MiniRegistrar {
public:
    MiniRegistrar() {
        m_sock = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_NE(m_sock, dctest::kNoSock);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Neither a read nor an answer may block the thread: it looks at m_stop between.
        dctest::SetNonBlocking(m_sock);
        m_thread = std::thread([this] { Run(); });
    }
    ~MiniRegistrar() {
        m_stop = true;
        m_thread.join();
        dctest::CloseSock(m_sock);
    }
    int Port() const { return m_port; }
    void SetAnswer(int code) { m_answer = code; }
    // The next REGISTER only gets this answer; the ones after it the usual one again.
    void SetAnswerOnce(int code) { m_once = code; }
    // The expiry granted in a 200 (0: the one asked for).
    void SetGrantedExpires(int seconds) { m_granted = seconds; }
    void SetSilent(bool silent) { m_silent = silent; }
    std::vector<std::string> Registers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registers;
    }
    bool WaitRegisters(size_t n, int ms = 5000) {
        return dctest::WaitUntil([&] { return Registers().size() >= n; }, ms, 20);
    }

private:
    static std::string Header(const std::string& msg, const std::string& name) {
        size_t at = 0;
        while ((at = msg.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (msg.compare(at, name.size() + 1, name + ":") == 0) {
                size_t end = msg.find("\r\n", at);
                return msg.substr(at, end - at);
            }
        }
        return "";
    }
    void Run() {
        char buf[8192];
        while (!m_stop) {
            if (!dctest::WaitReady(m_sock, 100)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int n = static_cast<int>(recvfrom(m_sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len));
            if (n <= 0) continue;
            std::string msg(buf, static_cast<size_t>(n));
            if (msg.compare(0, 9, "REGISTER ") != 0) continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_registers.push_back(msg);
            }
            if (m_silent) continue;
            int code = m_once.exchange(0);
            if (code == 0) code = m_answer;
            const char* phrase = code == 200 ? " OK" : code == 503 ? " Service Unavailable" : " Forbidden";
            std::string reply = "SIP/2.0 " + std::to_string(code) + phrase + "\r\n";
            for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) reply += Header(msg, h) + "\r\n";
            if (code == 200) {
                std::string contact = Header(msg, "Contact");
                std::string expires = Header(msg, "Expires");
                std::string granted = expires.empty() ? "" : expires.substr(9);
                if (m_granted > 0 && granted != "0") granted = std::to_string(m_granted.load());
                if (!contact.empty()) reply += contact + (granted.empty() ? "" : ";expires=" + granted) + "\r\n";
            }
            reply += "Content-Length: 0\r\n\r\n";
            sendto(m_sock, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    dctest::SocketInit m_net;
    dctest::Sock m_sock = dctest::kNoSock;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answer{200};
    std::atomic<int> m_granted{0};
    std::atomic<int> m_once{0};
    std::atomic<bool> m_silent{false};
    std::mutex m_mutex;
    std::vector<std::string> m_registers;
    std::thread m_thread;
};

class CaasSip : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Reset();
        tree.WriteConfig("engine = sip\nsip_registrar = 127.0.0.1:" + std::to_string(registrar.Port()) + "\n" +
                         Bind() + "register_timeout = 2\nunregister_timeout = 1\nreconnect_interval = 0.5\n");
        ASSERT_EQ(CAAS_SysInit(tree.HwConfigDir().c_str(), nullptr, "test"), CAAS_OK);
        RegisterAll();
    }
    void TearDown() override { CAAS_SysDestroy(); }
    // The sip_bind line of the configuration.
    virtual std::string Bind() const { return "sip_bind = 127.0.0.1\n"; }

    std::optional<Nty> AwaitStatus(int newStatus, int ms = 5000) {
        return Recorder::Get().Await(
            [&](const Nty& n) { return n.name == CAAS_NTY_USER_STATUS_CHANGED && n.newStatus == newStatus; }, ms);
    }
    std::optional<Nty> AwaitTermed(uint32_t id) {
        return Recorder::Get().Await(
            [&](const Nty& n) { return n.name == CAAS_NTY_CALL_STATUS_CHANGED && n.id == id && n.state == CAAS_CALL_STATE_TERMED; });
    }

    MiniRegistrar registrar;
    TempTree tree;
};

TEST_F(CaasSip, RegistersWithTheAccountAndUnregistersOnLogout) {
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    auto online = AwaitStatus(CAAS_STATUS_ONLINE);
    ASSERT_TRUE(online) << Recorder::Get().Dump();
    EXPECT_EQ(online->reason, CAAS_REASON_OK);
    std::vector<std::string> regs = registrar.Registers();
    ASSERT_FALSE(regs.empty());
    EXPECT_NE(regs[0].find("sip:+8613800000001@127.0.0.1"), std::string::npos) << regs[0];
    // The contact names this PC's instance, the one kept beside voice.conf.
    std::string instance;
    ASSERT_TRUE(DuRezoviz::ReadWholeFile(caas::JoinPath(tree.HwConfigDir(), "sip_instance"), instance));
    EXPECT_NE(regs[0].find(caas::InstanceParams(instance.substr(0, 36)) + "\r\n"), std::string::npos) << regs[0];
    EXPECT_EQ(regs[0].find("imsPass1"), std::string::npos) << "the password went out in the clear";
    size_t before = regs.size();

    ASSERT_EQ(CAAS_UserLogout(0), CAAS_OK);
    auto loggingOut = AwaitStatus(CAAS_STATUS_LOGGING_OUT);
    ASSERT_TRUE(loggingOut);
    auto offline = AwaitStatus(CAAS_STATUS_OFFLINE);
    ASSERT_TRUE(offline) << Recorder::Get().Dump();
    EXPECT_EQ(offline->oldStatus, CAAS_STATUS_LOGGING_OUT);
    regs = registrar.Registers();
    ASSERT_GT(regs.size(), before);
    const std::string& last = regs.back();
    EXPECT_TRUE(last.find("Expires: 0") != std::string::npos || last.find("expires=0") != std::string::npos) << last;
    EXPECT_EQ(tree.ReadLog().find("imsPass1"), std::string::npos);
}

TEST_F(CaasSip, RefusedOrUnansweredRegistrationFailsAndAnotherLoginTriesAgain) {
    registrar.SetAnswer(403);
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "wrong", 0, nullptr), CAAS_OK);
    auto refused = AwaitStatus(CAAS_STATUS_OFFLINE);
    ASSERT_TRUE(refused) << Recorder::Get().Dump();
    EXPECT_EQ(refused->reason, CAAS_REASON_REFUSED);
    size_t tried = registrar.Registers().size();

    registrar.SetSilent(true);
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "wrong", 0, nullptr), CAAS_OK);
    auto unanswered = AwaitStatus(CAAS_STATUS_OFFLINE, 6000);
    ASSERT_TRUE(unanswered) << Recorder::Get().Dump();
    EXPECT_EQ(unanswered->reason, CAAS_REASON_UNREACHABLE);
    EXPECT_GT(registrar.Registers().size(), tried) << "the second login sent no REGISTER";

    registrar.SetSilent(false);
    registrar.SetAnswer(200);
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump();
}

TEST_F(CaasSip, LogoutEndsWhenTheRegistrarDoesNotConfirm) {
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump();
    registrar.SetSilent(true);
    ASSERT_EQ(CAAS_UserLogout(0), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_LOGGING_OUT));
    auto offline = AwaitStatus(CAAS_STATUS_OFFLINE, 4000);  // unregister_timeout is 1 s
    ASSERT_TRUE(offline) << Recorder::Get().Dump();
    EXPECT_EQ(offline->oldStatus, CAAS_STATUS_LOGGING_OUT);
    EXPECT_NE(tree.ReadLog().find("did not confirm the logout"), std::string::npos);
}

TEST_F(CaasSip, AnotherAccountLeavesTheRegistrarBeforeItRegisters) {
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump();
    ASSERT_EQ(CAAS_UserLogin("+8613800000002", 0, "imsPass2", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump();
    // The first account's contact was removed (expires 0) before the second registered.
    std::vector<std::string> regs = registrar.Registers();
    size_t removed = regs.size(), second = regs.size();
    for (size_t i = 0; i < regs.size(); ++i) {
        bool first = regs[i].find("sip:+8613800000001@") != std::string::npos;
        bool zero = regs[i].find("Expires: 0\r\n") != std::string::npos || regs[i].find("expires=0") != std::string::npos;
        if (first && zero && removed == regs.size()) removed = i;
        if (regs[i].find("From: <sip:+8613800000002@") != std::string::npos && second == regs.size()) second = i;
    }
    ASSERT_LT(removed, regs.size()) << "the first account was not unregistered";
    ASSERT_LT(second, regs.size());
    EXPECT_LT(removed, second);
}

TEST_F(CaasSip, AFailedRefreshIsALostLinkUntilTheRegistrarAnswersAgain) {
    registrar.SetGrantedExpires(2);  // the refresh comes within about two seconds
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump();
    // The refresh is turned down; the re-registration that follows is accepted.
    registrar.SetAnswerOnce(403);
    auto lost = AwaitStatus(CAAS_STATUS_NET_LOST, 8000);
    ASSERT_TRUE(lost) << Recorder::Get().Dump() << tree.ReadLog();
    EXPECT_EQ(lost->reason, CAAS_REASON_CONNECTION_LOST);
    auto back = AwaitStatus(CAAS_STATUS_ONLINE, 5000);
    ASSERT_TRUE(back) << Recorder::Get().Dump() << tree.ReadLog();
    EXPECT_EQ(back->oldStatus, CAAS_STATUS_NET_LOST);
    EXPECT_NE(tree.ReadLog().find("registering again"), std::string::npos);
}

// sip_bind left out (auto): SIP names the address toward the registrar (loopback here).
// A resume from sleep registers again at once (long before the refresh is due); one whose
// REGISTER fails is a lost registration, reported, and registered again.
class CaasSipAuto : public CaasSip {
protected:
    std::string Bind() const override { return ""; }
};

TEST_F(CaasSipAuto, FindsItsAddressAndRegistersAgainAtOnceAfterASleep) {
    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump() << tree.ReadLog();
    std::vector<std::string> regs = registrar.Registers();
    ASSERT_FALSE(regs.empty());
    EXPECT_NE(regs[0].find("Via: SIP/2.0/UDP 127.0.0.1:"), std::string::npos) << regs[0];
    EXPECT_NE(regs[0].find("Contact: <sip:+8613800000001@127.0.0.1:"), std::string::npos) << regs[0];
    EXPECT_NE(tree.ReadLog().find("started on auto (127.0.0.1)"), std::string::npos) << tree.ReadLog();

    // The registrar lost us while the PC slept: the REGISTER after the resume is refused.
    registrar.SetAnswerOnce(403);
    caas::SystemResumed();
    ASSERT_TRUE(registrar.WaitRegisters(regs.size() + 1)) << tree.ReadLog();
    auto lost = AwaitStatus(CAAS_STATUS_NET_LOST);
    ASSERT_TRUE(lost) << Recorder::Get().Dump() << tree.ReadLog();
    EXPECT_EQ(lost->reason, CAAS_REASON_CONNECTION_LOST);
    auto back = AwaitStatus(CAAS_STATUS_ONLINE);
    ASSERT_TRUE(back) << Recorder::Get().Dump() << tree.ReadLog();
    EXPECT_EQ(back->oldStatus, CAAS_STATUS_NET_LOST);
    EXPECT_NE(tree.ReadLog().find("woke up from sleep"), std::string::npos) << tree.ReadLog();
}

TEST_F(CaasSip, CallsThatCannotBePlacedEndAtOnce) {
    // Not online: the call ends as offline.
    unsigned int id = CAAS_CallAudio("13912345678", 0, 0);
    ASSERT_NE(id, 0u);
    auto t = AwaitTermed(id);
    ASSERT_TRUE(t) << Recorder::Get().Dump();
    EXPECT_EQ(t->cause, CAAS_CAUSE_OFFLINE);

    ASSERT_EQ(CAAS_UserLogin("+8613800000001", 0, "imsPass1", 0, nullptr), CAAS_OK);
    ASSERT_TRUE(AwaitStatus(CAAS_STATUS_ONLINE)) << Recorder::Get().Dump();
    for (const char* number : {"", "139 1234", "a@b", "1;transport=tcp"}) {
        unsigned int bad = CAAS_CallAudio(number, 0, 0);
        ASSERT_NE(bad, 0u);
        auto e = AwaitTermed(bad);
        ASSERT_TRUE(e) << number;
        EXPECT_EQ(e->cause, CAAS_CAUSE_BAD_NUMBER) << number;
    }
    EXPECT_EQ(CAAS_CallAudioAccept(12345, 0, 0), CAAS_ERR_NOT_FOUND);
    EXPECT_EQ(CAAS_CallTerm(12345, 0), CAAS_ERR_NOT_FOUND);
    EXPECT_EQ(CAAS_CallSendDtmf(12345, 1), CAAS_ERR_NOT_FOUND);
}

// The play file and the recordings' folder are checked once, when the engine starts: a
// missing folder is made (with its parents), an unreadable play file is said once.
TEST(CaasSipFiles, RecordingFolderMadeAndUnreadablePlayFileReported) {
    Recorder::Get().Reset();
    TempTree tree;
    tree.WriteConfig("engine = sip\nsip_registrar = 127.0.0.1:5\nsip_bind = 127.0.0.1\n"
                     "record_dir = rec/\xe5\xbd\x95\xe9\x9f\xb3 1\nplay_file = missing.wav\n");
    ASSERT_EQ(CAAS_SysInit(tree.HwConfigDir().c_str(), nullptr, "test"), CAAS_OK);
    std::filesystem::path rec = std::filesystem::u8path(tree.HwConfigDir() + "/rec/\xe5\xbd\x95\xe9\x9f\xb3 1");
    EXPECT_TRUE(std::filesystem::is_directory(rec)) << rec.u8string();
    CAAS_SysDestroy();
    std::string log = tree.ReadLog();
    EXPECT_NE(log.find("missing.wav cannot be read: calls send silence"), std::string::npos) << log;
    EXPECT_EQ(log.find("record_dir"), std::string::npos) << log;
}

}  // namespace
