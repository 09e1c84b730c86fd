// The login service's answer through a DialSession's HTTP login attempt: a login command,
// then the login timer's expiry, whose POST the fake host answers with the input (or, for
// some inputs, fails); the real form body, JSON parse, "status" / "data" / "code" / "msg"
// handling and login success or error run.
//
// Checked per input, against the verdict of an independent parse of the answer:
// - a "success" answer logs the voice account in only when "data" holds all five members
//   as strings, with exactly those strings; an "error" answer (or a failure) never does;
// - after a login: the state is LoggedIn, the login timer stopped, the attempt wrote only
//   its own fixed line (so the voice password is not logged), and once the voice account
//   is online the session connects and sends a login request whose header carries a fresh
//   36-character login UUID and whose body names the answer's id6d and company;
// - without one: the state is Idle and the session does not connect; after an "error"
//   the login timer is stopped and a new login command is taken at once; after anything
//   else the login stays pending (the timer runs, the next expiry tries again, a second
//   login command waits);
// - the call secret never reaches the log, unless the service's own "msg" (logged
//   verbatim with an error) carries it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "dial_fakes.h"
#include "fuzz_support.h"
#include "protocol/PacketFormat.h"

namespace {

const char kSecret[] = "Zq7SecretCallXy";

bool IsUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string StringOf(const rapidjson::Value& object, const char* name, bool* found = nullptr) {
    auto it = object.FindMember(name);
    const bool ok = it != object.MemberEnd() && it->value.IsString();
    if (found) *found = ok;
    return ok ? std::string(it->value.GetString(), it->value.GetStringLength()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::QuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzsupport::FakePorts;
    if (size == 0) return 0;
    // First byte: 0xFF is a transport failure, anything else an answer of the rest.
    const int result = data[0] == 0xFF ? FakePorts::kNoAnswer : 0;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

    fuzzsupport::RecordingVoiceLine voice;
    FakePorts ports;
    const DialSettings settings = fuzzsupport::FuzzSettings();
    DialSession session(settings, ports, ports, ports, &voice);
    ports.answers.emplace_back(result, result == 0 ? answer : std::string());

    session.OnLoginCommand("agent1", kSecret);
    if (!ports.timer(DialTimer::Login).running) std::abort();

    fuzzsupport::Lines().clear();
    session.OnTimer(DialTimer::Login);

    const std::string post = settings.loginUrl + " callid=agent1&callsecret=" + kSecret;
    if (ports.posts.size() != 1 || ports.posts[0] != post) std::abort();
    const std::vector<std::string> attemptLines = fuzzsupport::Lines();

    // The verdict the answer deserves, from an independent parse.
    rapidjson::Document d;
    d.Parse(answer.c_str(), answer.size());
    std::string expectLogin, companyId, id6d, msg;
    bool expectError = false;
    if (result == 0 && !d.HasParseError() && d.IsObject()) {
        bool hasStatus = false;
        const std::string status = StringOf(d, "status", &hasStatus);
        if (hasStatus && status == "error") {
            expectError = true;
            msg = StringOf(d, "msg");
        }
        if (hasStatus && status == "success" && d.HasMember("data") && d["data"].IsObject()) {
            const rapidjson::Value& v = d["data"];
            std::string f[5];
            const char* names[5] = {"company_id", "id6d", "ims", "pwd", "display"};
            bool all = true;
            for (int i = 0; i < 5 && all; ++i) f[i] = StringOf(v, names[i], &all);
            if (all) {
                const std::string ims = (!f[2].empty() && f[2][0] == '+') ? f[2] : "+" + f[2];
                expectLogin = "Login " + ims + "|" + f[3] + "|" + f[4];
                companyId = f[0];
                id6d = f[1];
            }
        }
    }

    const FakePorts::Timer& login = ports.timer(DialTimer::Login);
    if (!expectLogin.empty()) {
        if (voice.calls.size() != 1 || voice.calls[0] != expectLogin) std::abort();
        if (session.GetState() != DialSession::LoggedIn) std::abort();
        if (login.running || login.stops != 1) std::abort();
        // The one line of a successful attempt is its own fixed text: nothing of the
        // answer, so neither the voice password nor anything else of the account.
        const std::string own = "[CNginxCommModule] agent1登录" + settings.loginUrl + "的Post返回值0";
        if (attemptLines.size() != 1 || attemptLines[0] != own) std::abort();

        const DialPacketPtr req = fuzzsupport::ConnectSession(session, ports);
        if (ports.connects != 1 || !req) std::abort();
        if (req->GetDirection() != DialWire::kDirectionRequest || !IsUuid(req->GetLoginUuid())) std::abort();
        rapidjson::Document body;
        body.Parse(req->GetBody().c_str(), req->GetBody().size());
        if (body.HasParseError() || !body.IsObject()) std::abort();
        if (StringOf(body, "cmd") != "login" || StringOf(body, "id6d") != id6d ||
            StringOf(body, "company_id") != companyId || StringOf(body, "state") != "0")
            std::abort();
        if (voice.calls.size() != 1) std::abort();
    } else {
        if (!voice.calls.empty()) std::abort();
        if (session.GetState() != DialSession::Idle) std::abort();
        if (expectError) {
            if (login.running || login.stops != 1) std::abort();
            session.OnTimer(DialTimer::Login);  // an expiry already on its way
            if (ports.posts.size() != 1) std::abort();
            session.OnLoginCommand("agent2", "other");
            if (!login.running || login.starts != 2) std::abort();
        } else {
            if (!login.running || login.stops != 0) std::abort();
            session.OnTimer(DialTimer::Login);
            if (ports.posts.size() != 2 || ports.posts[1] != post) std::abort();
            session.OnLoginCommand("agent2", "other");  // waits for the pending login
            if (login.starts != 1 || !ports.host.empty()) std::abort();
        }
        if (fuzzsupport::ConnectSession(session, ports) || ports.connects != 0) std::abort();
        if (ports.timer(DialTimer::Connect).starts != 0) std::abort();
    }
    // The call secret: never, unless the service itself put it in the "msg" of an error.
    if (fuzzsupport::Logged(kSecret) && !(expectError && msg.find(kSecret) != std::string::npos)) std::abort();
    return 0;
}
