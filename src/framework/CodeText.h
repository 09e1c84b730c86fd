#pragma once
// The one table of the numeric codes that reach the log, in words: a log line gives the
// code and its words ("iReason = 5 (no usable voice configuration)"), and every layer takes
// them from here, so that one code never reads two ways. The numbers are those of the
// headers that define them (caas/caas.h, durezoviz/TcpClient.h, durezoviz/HttpClient.h);
// the framework is below those layers, so they are repeated here and a unit test
// (framework_codetext_test) holds the two together.
//
// The same number means different things in different families: -4 of the dial-server
// link is "timed out", -4 of the HTTP client "connection refused or unreachable". Always
// name the family.
//
//   CodeWords(CodeKind::DialLink, rc)        -> "-4 (timed out)"
//   CodeText(CodeKind::AccountReason, 5)      -> "no usable voice configuration"
//
// Header only (the voice SDK layer uses it too). Safe from any thread.
#include <string>

namespace DuRezoviz {

enum class CodeKind {
    AccountStatus,  // the voice account's status (CAAS_STATUS_*)
    AccountReason,  // why the voice account is not online (CAAS_REASON_*)
    CallCause,      // why a call ended (CAAS_CAUSE_*)
    DialLink,       // a connect to the dial server (TP_ERR_* of the TCP client)
    Http,           // an HTTP request (CHttpClient::Result)
};

struct CodeEntry {
    CodeKind kind;
    int code;
    const char* text;
};

inline constexpr CodeEntry kCodeTable[] = {
    {CodeKind::AccountStatus, 0, "offline"},
    {CodeKind::AccountStatus, 1, "online"},
    {CodeKind::AccountStatus, 2, "connection lost, registering again"},
    {CodeKind::AccountStatus, 3, "logging in"},
    {CodeKind::AccountStatus, 4, "logging out"},

    {CodeKind::AccountReason, 0, "no error"},
    {CodeKind::AccountReason, 1, "account or password refused"},
    {CodeKind::AccountReason, 2, "voice server unreachable"},
    {CodeKind::AccountReason, 3, "connection to the voice server lost"},
    {CodeKind::AccountReason, 4, "voice server did not answer in time or answered nonsense"},
    {CodeKind::AccountReason, 5, "no usable voice configuration in hwconfig/voice.conf"},

    {CodeKind::CallCause, 0, "none"},
    {CodeKind::CallCause, 1, "hung up"},
    {CodeKind::CallCause, 2, "busy"},
    {CodeKind::CallCause, 3, "rejected"},
    {CodeKind::CallCause, 4, "no answer"},
    {CodeKind::CallCause, 5, "account not online"},
    {CodeKind::CallCause, 6, "connection lost"},
    {CodeKind::CallCause, 7, "bad number"},
    {CodeKind::CallCause, 9, "other failure"},

    {CodeKind::DialLink, 0, "connected"},
    {CodeKind::DialLink, -1, "bad address or port"},
    {CodeKind::DialLink, -2, "no socket"},
    {CodeKind::DialLink, -3, "connection refused"},
    {CodeKind::DialLink, -4, "timed out"},
    {CodeKind::DialLink, -5, "unreachable or reset"},
    {CodeKind::DialLink, -6, "not connected"},
    {CodeKind::DialLink, -7, "send queue full"},

    {CodeKind::Http, 0, "success"},
    {CodeKind::Http, -1, "bad URL"},
    {CodeKind::Http, -2, "request could not be set up"},
    {CodeKind::Http, -3, "host name does not resolve"},
    {CodeKind::Http, -4, "connection refused or unreachable"},
    {CodeKind::Http, -5, "timed out"},
    {CodeKind::Http, -6, "TLS handshake or certificate check failed"},
    {CodeKind::Http, -7, "answer too large"},
    {CodeKind::Http, -8, "connection broken or malformed response"},
};

// The words of code, or "unknown code" for one the table does not hold.
inline const char* CodeText(CodeKind kind, int code) {
    for (const CodeEntry& e : kCodeTable)
        if (e.kind == kind && e.code == code) return e.text;
    return "unknown code";
}

// "<code> (<words>)", the form a log line gives. An HTTP answer whose status is not 2xx
// comes as minus the status: "-404 (HTTP status 404)".
inline std::string CodeWords(CodeKind kind, int code) {
    if (kind == CodeKind::Http && code <= -100 && code >= -599)
        return std::to_string(code) + " (HTTP status " + std::to_string(-code) + ")";
    return std::to_string(code) + " (" + CodeText(kind, code) + ")";
}

}  // namespace DuRezoviz
