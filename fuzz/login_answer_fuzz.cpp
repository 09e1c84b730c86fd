// The login service's answer through CNginxCommModule::LoginHttp: the real attempt (form
// body, Post, JSON parse, "status" / "data" / "code" / "msg" handling, OnLoginSuccess or
// OnLoginError), with the HTTP exchange replaced at link time by the stand-in below, which
// returns the input as the answer body (or, for some inputs, a transport failure).
//
// Checked per input: a "success" answer logs the voice account in only when "data" holds
// all five members as strings, with exactly those strings; an "error" answer (or a
// failure) never does; the state is LoggedIn after a login, Idle otherwise; the call
// secret and the password never reach the log (unless the answer itself carries them in
// a field that is logged verbatim, the login service's own "msg").
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "durezoviz/HttpClient.h"
#include "fuzz_support.h"
#include "nginxcomm/NginxCommModule.h"

namespace {
const char kSecret[] = "Zq7SecretCallXy";
std::string g_answer;
int g_result = 0;
std::string g_body;
}  // namespace

// Link-time stand-in for the HTTP client: this object defines every symbol of the real
// client's file, so the linker never takes that file from the library.
namespace DuRezoviz {
int CHttpClient::Post(const std::string&, const std::string& body, std::string& answer) {
    g_body = body;
    answer = g_result == 0 ? g_answer : std::string();
    return g_result;
}
void CHttpClient::SetTimeouts(int connectMs, int totalMs) {
    m_connectTimeoutMs = connectMs > 0 ? connectMs : kDefaultConnectTimeoutMs;
    m_totalTimeoutMs = totalMs > 0 ? totalMs : kDefaultTotalTimeoutMs;
}
bool CURLClient::Initialize() { return true; }
void CURLClient::CleanUp() {}
}  // namespace DuRezoviz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::QuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: 0xFF is a transport failure, anything else an answer of the rest.
    g_result = data[0] == 0xFF ? DuRezoviz::CHttpClient::kErrTimeout : 0;
    g_answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    fuzzsupport::RecordingVoiceLine voice;
    std::unique_ptr<CNginxCommModule> module(new CNginxCommModule());
    module->SetVoiceLine(&voice);
    module->m_callid = "agent1";
    module->m_callsecret = kSecret;
    module->m_loginPending = true;

    fuzzsupport::Lines().clear();
    module->LoginHttp();

    if (g_body != std::string("callid=agent1&callsecret=") + kSecret) std::abort();

    // The verdict the answer deserves, from an independent parse.
    rapidjson::Document d;
    d.Parse(g_answer.c_str(), g_answer.size());
    std::string expectLogin;
    bool expectError = false;
    if (g_result == 0 && !d.HasParseError() && d.IsObject() && d.HasMember("status") && d["status"].IsString()) {
        const std::string status(d["status"].GetString(), d["status"].GetStringLength());
        if (status == "error") expectError = true;
        if (status == "success" && d.HasMember("data") && d["data"].IsObject()) {
            const rapidjson::Value& v = d["data"];
            std::string f[5];
            const char* names[5] = {"company_id", "id6d", "ims", "pwd", "display"};
            bool all = true;
            for (int i = 0; i < 5; ++i) {
                auto it = v.FindMember(names[i]);
                if (it == v.MemberEnd() || !it->value.IsString()) {
                    all = false;
                    break;
                }
                f[i].assign(it->value.GetString(), it->value.GetStringLength());
            }
            if (all) {
                const std::string ims = (!f[2].empty() && f[2][0] == '+') ? f[2] : "+" + f[2];
                expectLogin = "Login " + ims + "|" + f[3] + "|" + f[4];
            }
        }
    }
    const int32_t state = module->GetState();
    if (!expectLogin.empty()) {
        if (voice.calls.size() != 1 || voice.calls[0] != expectLogin) std::abort();
        if (state != CNginxCommModule::LoggedIn) std::abort();
        if (module->m_loginUuid.size() != 36) std::abort();
        if (module->m_loginTimer) std::abort();
        // The voice password of a good answer is never logged. The one line written on
        // this path is the attempt's own ("<callid>登录<url>的Post返回值0"), fixed text.
        const std::string pwd = module->m_pwd;
        for (const std::string& l : fuzzsupport::Lines())
            if (!pwd.empty() && l.find("的Post返回值") == std::string::npos && l.find(pwd) != std::string::npos)
                std::abort();
    } else {
        if (!voice.calls.empty()) std::abort();
        if (state != CNginxCommModule::Idle) std::abort();
        if (expectError && module->m_loginPending) std::abort();
        if (!expectError && !module->m_loginPending) std::abort();
    }
    // The call secret: never, unless the service itself echoed it in its "msg".
    if (fuzzsupport::Logged(kSecret) && !(expectError && g_answer.find(kSecret) != std::string::npos)) std::abort();
    module->SetVoiceLine(nullptr);
    return 0;
}
