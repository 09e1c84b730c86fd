// The status document: every field of each part for the states an administrator meets
// (before login, logged in and registered, in a call each way, the SDK not running), the
// choice of the last error, and peer text that must not break the JSON.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "app/StatusReport.h"
#include "caas/caas.h"

using DuRezoviz::CQvTime;

namespace {

// The dial link's times are CQvTime values, while the voice engine's lastAnswerUs and
// lastFailureUs are bare microsecond counts; this factor writes the latter in whole seconds.
constexpr int64_t kSecond = 1000000;

// A client started at monotonic 1000 s, asked at 1100 s; wall clock 1.7e9 s.
app::StatusSnapshot Base() {
    // Whatever is not set here keeps the snapshot's defaults, and BeforeLogin relies on that:
    // dial.state 0, no dial server, line.state 0 and no errors all come from untouched members.
    app::StatusSnapshot s;
    s.version = "1.2.3";
    s.started = CQvTime::seconds(1000);
    // 100 s after the start, which gives uptime_s 100. The ages of answers and failures are
    // measured from this value too.
    s.monotonicNow = CQvTime::seconds(1100);
    // Call durations are measured against this clock, not the monotonic one. The two are so far
    // apart that mixing them up would give a plainly wrong number.
    s.wallNow = CQvTime::seconds(1700000000);
    s.voice.running = true;
    s.voice.engine = "sip";
    s.voice.peer = "10.0.0.5:5060";
    s.voice.transport = "udp";
    return s;
}

app::StatusSnapshot LoggedInRegistered() {
    app::StatusSnapshot s = Base();
    s.dial.state = 1;
    s.dial.connected = true;
    s.dial.loginAnswered = true;
    s.dial.relink = true;
    // Monotonic, 3 s before the 1100 s of Base(), hence heartbeat_answer_s 3.
    s.dial.lastAnswer = CQvTime::seconds(1097);
    s.dialServer = "dial.example:9000";
    s.voice.status = CAAS_STATUS_ONLINE;
    s.voice.localAddress = "192.168.1.20:5060";
    s.voice.publicAddress = "203.0.113.7:40000";
    // 10 s before now on the same monotonic scale, hence keepalive_answer_s 10.
    s.voice.lastAnswerUs = 1090 * kSecond;
    s.line.state = LineState::LINE_IDLE;
    s.line.display = "02100000001";
    return s;
}

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a parse error the document stays null, so Field() answers "<missing>" for each path
// and the case still fails readably.
rapidjson::Document Parse(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    EXPECT_FALSE(doc.HasParseError()) << json;
    EXPECT_TRUE(doc.IsObject()) << json;
    return doc;
}

// A field by path ("dial.state"), rendered as compact JSON for one comparison per field.
std::string Field(const rapidjson::Value& root, const std::string& path) {
    // Only a pointer moves down the tree, nothing is copied; the document must outlive the walk.
    const rapidjson::Value* v = &root;
    size_t start = 0;
    // One key per round: for "dial.state" the first finds the dot at 4 and steps into "dial", the
    // second starts at 5, finds no dot, steps into "state" and leaves the loop.
    while (start <= path.size()) {
        const size_t dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Must come before the lookup below, as rapidjson asserts on a member that is not there.
        // The answer differs from "null", so a case that wants null fails if the field was left
        // out of the document.
        if (!v->IsObject() || !v->HasMember(key.c_str())) return "<missing>";
        v = &(*v)[key.c_str()];
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (v->IsNull()) return "null";
    if (v->IsBool()) return v->GetBool() ? "true" : "false";
    // Wide enough for counters beyond 32 bits such as 5000000000. A number written with a
    // fraction, even 89.0, is not an Int64 to rapidjson and goes on to the double branch.
    if (v->IsInt64()) return std::to_string(v->GetInt64());
    // The text is the decoded value put between quotes, not escaped again: a quote inside it
    // appears bare in the expected string.
    if (v->IsString()) return "\"" + std::string(v->GetString(), v->GetStringLength()) + "\"";
    // The members are not rendered; to check them, a case names their own paths.
    if (v->IsObject()) return "{}";
    if (v->IsDouble()) {  // as the document wrote it
        // std::to_string would give "4.380000"; rapidjson's writer gives "4.38" and keeps the ".0"
        // of 89.0, so the rounding in the document can be compared.
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        v->Accept(writer);
        return text.GetString();
    }
    // Arrays end up here, and unsigned numbers too large for an int64.
    return "<other>";
}

struct StatusCase {
    // Becomes part of the test's name, so it must be unique among the cases and made of letters,
    // digits and underscores.
    const char* name;
    // A plain function pointer: a lambda given here must not capture anything.
    app::StatusSnapshot (*make)();
    // Path and expected Field() text. Strings carry their quotes, so "\"idle\"" is a string and
    // "null" the JSON null. Fields that are not listed are not checked.
    std::vector<std::pair<const char*, const char*>> fields;
};

class StatusDocument : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusDocument, FieldByField) {
    const StatusCase& c = GetParam();
    const std::string json = app::BuildStatusJson(c.make());
    rapidjson::Document doc = Parse(json);
    // EXPECT lets the remaining fields be compared after a mismatch, and the message shows the
    // whole document.
    for (const auto& [path, want] : c.fields) EXPECT_EQ(want, Field(doc, path)) << path << " in " << json;
}

const StatusCase kCases[] = {
    {"BeforeLogin",
     [] {
         app::StatusSnapshot s = Base();
         return s;
     },
     {{"version", "\"1.2.3\""},
      {"uptime_s", "100"},
      {"dial.state", "0"},
      {"dial.state_text", "\"idle\""},
      {"dial.server", "null"},
      {"dial.connected", "false"},
      {"dial.logged_in", "false"},
      {"dial.heartbeat_answer_s", "null"},
      {"dial.relink", "false"},
      {"dial.last_error", "null"},
      {"voice.engine", "\"sip\""},
      {"voice.status", "0"},
      {"voice.status_text", "\"offline\""},
      {"voice.registered", "false"},
      {"voice.registrar", "\"10.0.0.5:5060\""},
      {"voice.transport", "\"udp\""},
      {"voice.local_address", "null"},
      {"voice.keepalive_answer_s", "null"},
      {"voice.last_failure", "null"},
      {"line.state", "0"},
      {"line.state_text", "\"no voice account online\""},
      {"line.call", "null"},
      {"last_error", "null"}}},
    {"LoggedInAndRegistered",
     LoggedInRegistered,
     {{"dial.state", "1"},
      {"dial.state_text", "\"logged in\""},
      {"dial.server", "\"dial.example:9000\""},
      {"dial.connected", "true"},
      {"dial.logged_in", "true"},
      {"dial.heartbeat_answer_s", "3"},
      {"dial.relink", "true"},
      {"voice.status", "1"},
      {"voice.status_text", "\"online\""},
      {"voice.reason_text", "\"none\""},
      {"voice.registered", "true"},
      {"voice.local_address", "\"192.168.1.20:5060\""},
      {"voice.public_address", "\"203.0.113.7:40000\""},
      {"voice.keepalive_answer_s", "10"},
      {"line.state", "1"},
      {"line.state_text", "\"idle\""},
      {"line.display", "\"02100000001\""},
      {"line.call", "null"}}},
    {"ConnectedButLoginUnanswered",
     [] {
         app::StatusSnapshot s = LoggedInRegistered();
         // dial.state stays 1 and the connection stays up, so this shows that logged_in needs the
         // login's answer as well.
         s.dial.loginAnswered = false;
         // A default time means no answer yet and must come out as null, not as an age of 1100 s.
         s.dial.lastAnswer = CQvTime();
         return s;
     },
     {{"dial.connected", "true"}, {"dial.logged_in", "false"}, {"dial.heartbeat_answer_s", "null"}}},
    {"OutgoingCallConnected",
     [] {
         app::StatusSnapshot s = LoggedInRegistered();
         s.line.state = LineState::LINE_OUT;
         s.line.peer = "13900000000";
         s.line.sdkCallId = 7;
         s.line.sessionId = "0b7e-session";
         // On the wall clock, 42 s before wallNow, hence duration_s 42.
         s.line.connectedAt = CQvTime::seconds(1700000000 - 42);
         // The first entry is a decoy: the report must pick the call whose id equals
         // line.sdkCallId, 7, and not simply the first, or sip_call_id would read "other".
         s.voice.calls = {{3, true, CAAS_CALL_STATE_TERMED, "other"}, {7, false, CAAS_CALL_STATE_CONNECTED, "abc@host"}};
         caas::EngineCallStatus& q = s.voice.calls[1];
         q.hasQuality = true;
         q.sent = 2100;
         q.received = 2095;
         q.lost = 5;
         q.late = 1;
         // This and the next two have more digits than the document keeps: two decimals remain,
         // 0.2381 as 0.24, 3.14159 as 3.14 and 4.3849 as 4.38.
         q.lossPercent = 0.2381;
         q.jitterMs = 3.14159;
         q.mos = 4.3849;
         q.r = 89.0;
         return s;
     },
     {{"line.state", "3"},
      {"line.state_text", "\"outgoing call\""},
      {"line.call.direction", "\"out\""},
      {"line.call.caller", "\"02100000001\""},
      {"line.call.callee", "\"13900000000\""},
      {"line.call.sdk_call_id", "7"},
      {"line.call.call_state", "3"},
      {"line.call.call_state_text", "\"connected\""},
      {"line.call.session_id", "\"0b7e-session\""},
      {"line.call.sip_call_id", "\"abc@host\""},
      {"line.call.duration_s", "42"},
      {"line.call.quality.mos", "4.38"},
      {"line.call.quality.r", "89.0"},
      {"line.call.quality.loss_percent", "0.24"},
      {"line.call.quality.jitter_ms", "3.14"},
      {"line.call.quality.rtt_ms", "null"},  // no report from the far end yet
      {"line.call.quality.packets_sent", "2100"},
      {"line.call.quality.packets_received", "2095"},
      {"line.call.quality.packets_lost", "5"},
      {"line.call.quality.packets_late", "1"}}},
    {"IncomingCallRinging",
     [] {
         app::StatusSnapshot s = LoggedInRegistered();
         s.line.state = LineState::LINE_IN;
         // For an incoming call the peer is the caller and the line's own display number the
         // callee, the reverse of the outgoing case.
         s.line.peer = "13700000000";
         s.line.sdkCallId = 9;
         s.voice.engine = "switch";
         // No SIP call id, no quality figures and, on the line, no connect time or session id:
         // each must be null rather than an empty string or a zero.
         s.voice.calls = {{9, true, CAAS_CALL_STATE_INCOMING, ""}};
         return s;
     },
     {{"line.call.direction", "\"in\""},
      {"line.call.caller", "\"13700000000\""},
      {"line.call.callee", "\"02100000001\""},
      {"line.call.call_state_text", "\"ringing here\""},
      {"line.call.session_id", "null"},
      {"line.call.sip_call_id", "null"},
      {"line.call.duration_s", "null"},
      {"line.call.quality", "null"}}},
    {"CallGoneFromTheEngineTableAlready",
     [] {
         app::StatusSnapshot s = LoggedInRegistered();
         s.line.state = LineState::LINE_OUT;
         s.line.peer = "139";
         // The line still names call 7 but voice.calls is empty. The call object stays, with the
         // line's own id, and the fields taken from the engine's entry are null.
         s.line.sdkCallId = 7;
         return s;
     },
     {{"line.call.sdk_call_id", "7"}, {"line.call.call_state", "null"}, {"line.call.sip_call_id", "null"}}},
    {"VoiceLostAndRegisteringAgain",
     [] {
         app::StatusSnapshot s = LoggedInRegistered();
         s.voice.status = CAAS_STATUS_NET_LOST;
         s.voice.reason = CAAS_REASON_CONNECTION_LOST;
         s.voice.lastFailureReason = CAAS_REASON_CONNECTION_LOST;
         // 5 s ago, against 50 s for the dial error below; the later of the two becomes the
         // top-level last_error, with the prefix "voice: ".
         s.voice.lastFailureUs = 1095 * kSecond;
         s.voice.lastErrorLine = "registration lost: no answer to the OPTIONS keep-alive";
         s.voice.refusedRequests = 12;
         s.voice.droppedRequests = 5000000000ull;  // beyond 32 bits
         s.dial.lastError = "the connection to the dial server closed";
         s.dial.lastErrorAt = CQvTime::seconds(1050);
         return s;
     },
     {{"voice.status", "2"},
      {"voice.status_text", "\"lost, registering again\""},
      {"voice.reason", "3"},
      {"voice.registered", "false"},
      {"voice.last_failure", "\"connection to the registrar or switch lost\""},
      {"voice.last_failure_s", "5"},
      {"voice.last_error_line", "\"registration lost: no answer to the OPTIONS keep-alive\""},
      {"voice.refused_requests", "12"},
      {"voice.dropped_requests", "5000000000"},
      {"dial.last_error_s", "50"},
      {"last_error", "\"voice: connection to the registrar or switch lost\""}}},
    {"DialErrorMoreRecentThanVoiceFailure",
     [] {
         app::StatusSnapshot s = Base();
         s.voice.lastFailureReason = CAAS_REASON_REFUSED;
         s.voice.lastFailureUs = 1010 * kSecond;
         s.dial.lastError = "the login service refused the login: code 3, bad secret";
         // 10 s after the voice failure, so this time the dial error is the top-level one, while
         // voice.last_failure still reports its own.
         s.dial.lastErrorAt = CQvTime::seconds(1020);
         return s;
     },
     {{"voice.last_failure", "\"account or password refused by the registrar or switch\""},
      {"last_error", "\"dial: the login service refused the login: code 3, bad secret\""}}},
    {"VoiceSdkNotRunning",
     [] {
         app::StatusSnapshot s = Base();
         // Replaces the whole voice part, so the engine and peer set by Base() are gone as well.
         s.voice = caas::EngineStatus();
         s.dial.lastError = "newer, but the SDK's absence stands";
         // Only 1 s old, yet it must lose: a missing SDK takes precedence over the comparison of
         // times.
         s.dial.lastErrorAt = CQvTime::seconds(1099);
         return s;
     },
     {{"voice.running", "false"},
      {"voice.engine", "null"},
      {"voice.registered", "false"},
      {"voice.last_failure", "\"the voice SDK is not running\""},
      {"last_error", "\"voice: the voice SDK is not running\""}}},
    {"VoiceConfigUnusable",
     [] {
         app::StatusSnapshot s = Base();
         // No failure reason or time is set: the unusable configuration alone must produce
         // last_failure, with configError appended to it.
         s.voice.configured = false;
         s.voice.configError = "line 3: unknown key";
         return s;
     },
     {{"voice.last_failure", "\"no usable hwconfig/voice.conf: line 3: unknown key\""}}},
    {"PeerTextIsMadeSafe",
     [] {
         app::StatusSnapshot s = Base();
         // The byte 0xFF can never occur in UTF-8. The expected \x01 and \x0A are literal
         // backslash sequences inside the decoded value, not control characters.
         s.dial.lastError = std::string("msg \x01\"quoted\"\n\xff");
         s.dial.lastErrorAt = CQvTime::seconds(1001);
         return s;
     },
     // Controls as \xNN, a byte that is not UTF-8 as U+FFFD; quotes escaped by the writer.
     {{"dial.last_error", "\"msg \\x01\"quoted\"\\x0A\xEF\xBF\xBD\""}}},
    {"ClockBehindNeverGivesNegativeSeconds",
     [] {
         app::StatusSnapshot s = LoggedInRegistered();
         // 100 s after monotonicNow; the difference of -100 must be shown as 0.
         s.dial.lastAnswer = CQvTime::seconds(1200);
         s.line.state = LineState::LINE_OUT;
         s.line.sdkCallId = 1;
         s.line.connectedAt = CQvTime::seconds(1700000100);  // the wall clock was set back
         return s;
     },
     {{"dial.heartbeat_answer_s", "0"}, {"line.call.duration_s", "0"}}},
};

// The last argument names each test after its case instead of its index, as in
// States/StatusDocument.FieldByField/BeforeLogin.
INSTANTIATE_TEST_SUITE_P(States, StatusDocument, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// "unknown" is the fallback for numbers without a text, so a known value that gives it has no
// words of its own. The numbers 7 and 99 check the fallback itself.
TEST(StatusWords, EveryNumberHasWords) {
    for (int s : {0, 1, 2}) EXPECT_STRNE("unknown", app::DialStateText(s)) << s;
    EXPECT_STREQ("unknown", app::DialStateText(7));
    for (LineState l : {LineState::LINE_INVALID, LineState::LINE_IDLE, LineState::LINE_IN, LineState::LINE_OUT})
        EXPECT_STRNE("unknown", app::LineStateText(l));
    // This loop and the two below count from the first constant to the last and so need
    // consecutive values; a constant added after the last one is not covered until the bound is
    // moved.
    for (int c = CAAS_CALL_STATE_CALLING; c <= CAAS_CALL_STATE_INCOMING; ++c)
        EXPECT_STRNE("unknown", app::CallStateText(c)) << c;
    for (int s = CAAS_STATUS_OFFLINE; s <= CAAS_STATUS_LOGGING_OUT; ++s)
        EXPECT_STRNE("unknown", caas::UserStatusText(s)) << s;
    for (int r = CAAS_REASON_OK; r <= CAAS_REASON_NOT_CONFIGURED; ++r) EXPECT_STRNE("unknown", caas::ReasonText(r)) << r;
    EXPECT_STREQ("unknown", caas::ReasonText(99));
}

}  // namespace
