/*
 * Reports the client's present state as one JSON document, the answer to the command window's
 * status query. CollectStatus copies the state of the dial session, the voice engine and the line
 * into a StatusSnapshot, and BuildStatusJson turns that into text without asking the modules
 * again. StatusJson joins the two steps. NoteProcessStart has to run earlier in the process, since
 * it sets the moment the uptime counts from. Unset texts and times are written as null, so their
 * keys stay in place for the reader.
 */
#include "app/StatusReport.h"

#include <cmath>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "DcVersion.h"
#include "caas/caas.h"
#include "durezoviz/LogText.h"
#include "framework/Singleton.h"
#include "nginxcomm/NginxCommModule.h"
#include "rcs/ZURIModule.h"

using DuRezoviz::CQvTime;

namespace app {

// Takes the plain number because WriteDial prints it next to the text: a state with no case here
// reads "unknown" but can still be identified.
const char* DialStateText(int32_t state) {
    switch (state) {
    case DialSession::Idle: return "idle";
    case DialSession::LoggedIn: return "logged in";
    case DialSession::LoggingOut: return "logging out";
    default: return "unknown";
    }
}

const char* LineStateText(LineState state) {
    switch (state) {
    case LineState::LINE_INVALID: return "no voice account online";
    case LineState::LINE_IDLE: return "idle";
    case LineState::LINE_IN: return "incoming call";
    case LineState::LINE_OUT: return "outgoing call";
    }
    // Reached by a value that no case names. Without a default label a compiler can warn when a
    // new enumerator is left out above.
    return "unknown";
}

const char* CallStateText(int state) {
    switch (state) {
    case CAAS_CALL_STATE_CALLING: return "calling";
    case CAAS_CALL_STATE_ALERTING: return "ringing at the far end";
    case CAAS_CALL_STATE_CONNECTED: return "connected";
    case CAAS_CALL_STATE_TERMED: return "ended";
    case CAAS_CALL_STATE_INCOMING: return "ringing here";
    default: return "unknown";
    }
}

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Text of this process or of a peer: control characters and bytes that are not UTF-8 are
// written as \xNN first, so the document is always valid JSON in UTF-8.
void Text(Writer& w, const std::string& text) {
    const std::string safe = DuRezoviz::PeerText(text);
    // The length is passed explicitly, so the writer need not search for the end of the text.
    w.String(safe.c_str(), static_cast<rapidjson::SizeType>(safe.size()));
}

// A text, or null when empty.
void TextOrNull(Writer& w, const std::string& text) {
    if (text.empty())
        w.Null();
    else
        Text(w, text);
}

// Whole seconds from then to now, or null when then is unset (0). Never negative.
void SecondsSince(Writer& w, int64_t thenUs, int64_t nowUs) {
    if (thenUs == 0) {
        w.Null();
        return;
    }
    const int64_t d = nowUs - thenUs;
    // Part seconds are dropped: 2,900,000 microseconds give 2. A time later than now gives 0.
    w.Int64(d > 0 ? d / 1000000 : 0);
}

void Key(Writer& w, const char* key) { w.Key(key); }

void WriteDial(Writer& w, const StatusSnapshot& s) {
    const DialStatus& d = s.dial;
    const int64_t now = s.monotonicNow.toMicroSeconds();
    w.StartObject();
    Key(w, "state");
    w.Int(d.state);
    Key(w, "state_text");
    w.String(DialStateText(d.state));
    Key(w, "server");
    TextOrNull(w, d.connected ? s.dialServer : std::string());
    Key(w, "connecting");
    w.Bool(d.connecting);
    Key(w, "connected");
    w.Bool(d.connected);
    Key(w, "logged_in");
    // An answered login counts only while the link is up, so one left over from a lost connection
    // is not reported as logged in.
    w.Bool(d.connected && d.loginAnswered);
    Key(w, "heartbeat_answer_s");
    // Passing 0 while disconnected makes this null, so the age of an answer on an earlier link is
    // not shown as current.
    SecondsSince(w, d.connected ? d.lastAnswer.toMicroSeconds() : 0, now);
    Key(w, "relink");
    w.Bool(d.relink);
    Key(w, "last_error");
    TextOrNull(w, d.lastError);
    Key(w, "last_error_s");
    SecondsSince(w, d.lastError.empty() ? 0 : d.lastErrorAt.toMicroSeconds(), now);
    w.EndObject();
}

// The voice account's last failure in words, empty when none.
std::string VoiceFailure(const caas::EngineStatus& v) {
    // The order matters: a stopped SDK hides a configuration problem, and either hides the last
    // account failure, because the later facts mean little while an earlier one stands.
    if (!v.running) return "the voice SDK is not running";
    if (!v.configured) return "no usable hwconfig/voice.conf: " + v.configError;
    if (v.lastFailureReason == 0) return std::string();
    return caas::ReasonText(v.lastFailureReason);
}

void WriteVoice(Writer& w, const StatusSnapshot& s) {
    const caas::EngineStatus& v = s.voice;
    const int64_t now = s.monotonicNow.toMicroSeconds();
    w.StartObject();
    Key(w, "running");
    w.Bool(v.running);
    Key(w, "engine");
    TextOrNull(w, v.engine);
    Key(w, "status");
    w.Int(v.status);
    Key(w, "status_text");
    w.String(caas::UserStatusText(v.status));
    Key(w, "reason");
    w.Int(v.reason);
    Key(w, "reason_text");
    w.String(caas::ReasonText(v.reason));
    Key(w, "registered");
    // The status alone is not enough; one that still says online does not count once the SDK has
    // stopped.
    w.Bool(v.running && v.status == CAAS_STATUS_ONLINE);
    Key(w, "registrar");
    TextOrNull(w, v.peer);
    Key(w, "transport");
    TextOrNull(w, v.transport);
    Key(w, "local_address");
    TextOrNull(w, v.localAddress);
    Key(w, "public_address");
    TextOrNull(w, v.publicAddress);
    Key(w, "keepalive_answer_s");
    // This count and lastFailureUs are subtracted from the monotonic time as they are, so both
    // must be microseconds of that same clock.
    SecondsSince(w, v.lastAnswerUs, now);
    Key(w, "last_failure");
    TextOrNull(w, VoiceFailure(v));
    Key(w, "last_failure_s");
    SecondsSince(w, v.lastFailureUs, now);
    Key(w, "last_error_line");
    TextOrNull(w, v.lastErrorLine);
    Key(w, "refused_requests");
    w.Uint64(v.refusedRequests);
    Key(w, "dropped_requests");
    w.Uint64(v.droppedRequests);
    w.EndObject();
}

// A figure to two decimals ("4.41", not "4.409999999999999").
double Hundredths(double x) { return std::round(x * 100.0) / 100.0; }

// Finds the engine's record of the call the line holds. The result points into s.voice.calls and
// is valid only while the snapshot lives and that list is unchanged. It is null when the line has
// no SDK call yet (id 0) or the engine does not list the id, so callers must check it.
const caas::EngineCallStatus* EngineCall(const StatusSnapshot& s) {
    if (s.line.sdkCallId == 0) return nullptr;
    for (const caas::EngineCallStatus& c : s.voice.calls)
        if (c.id == s.line.sdkCallId) return &c;
    return nullptr;
}

void WriteLine(Writer& w, const StatusSnapshot& s) {
    const LineStatus& l = s.line;
    w.StartObject();
    Key(w, "state");
    w.Int(static_cast<int>(l.state));
    Key(w, "state_text");
    w.String(LineStateText(l.state));
    Key(w, "display");
    TextOrNull(w, l.display);
    Key(w, "call");
    const bool held = l.state == LineState::LINE_IN || l.state == LineState::LINE_OUT;
    // With no call held, the early return has to close the "line" object itself; the two EndObject
    // calls at the end close the call and then the line.
    if (!held) {
        w.Null();
        w.EndObject();
        return;
    }
    const bool in = l.state == LineState::LINE_IN;
    const caas::EngineCallStatus* call = EngineCall(s);
    w.StartObject();
    Key(w, "direction");
    w.String(in ? "in" : "out");
    Key(w, "caller");
    // The line's own identity is display and the far end is peer, so the roles swap with the
    // direction: with display "200" and peer "300", an incoming call has caller "300" and callee
    // "200", an outgoing one the reverse.
    TextOrNull(w, in ? l.peer : l.display);
    Key(w, "callee");
    TextOrNull(w, in ? l.display : l.peer);
    Key(w, "sdk_call_id");
    if (l.sdkCallId)
        w.Uint(l.sdkCallId);
    else
        w.Null();
    Key(w, "call_state");
    if (call) {
        w.Int(call->state);
        Key(w, "call_state_text");
        w.String(CallStateText(call->state));
    } else {
        // Both keys are written in either branch, so a reader finds the same fields whether or not
        // the engine knows the call.
        w.Null();
        Key(w, "call_state_text");
        w.Null();
    }
    Key(w, "session_id");
    TextOrNull(w, l.sessionId);
    Key(w, "sip_call_id");
    TextOrNull(w, call ? call->sipCallId : std::string());
    Key(w, "duration_s");
    // Unlike the other ages this one uses the wall clock, because connectedAt is compared with
    // wallNow. It is null while connectedAt is 0, and setting the system clock during a call
    // shifts the figure.
    SecondsSince(w, l.connectedAt.toMicroSeconds(), s.wallNow.toMicroSeconds());
    // The media's figures so far (SIP engine, once its media flows; null otherwise).
    Key(w, "quality");
    if (!call || !call->hasQuality) {
        w.Null();
    } else {
        w.StartObject();
        Key(w, "mos");
        w.Double(Hundredths(call->mos));
        Key(w, "r");
        w.Double(Hundredths(call->r));
        Key(w, "loss_percent");
        w.Double(Hundredths(call->lossPercent));
        Key(w, "jitter_ms");
        w.Double(Hundredths(call->jitterMs));
        Key(w, "rtt_ms");
        // An unmeasured round trip is null, since 0 would read as a perfect one.
        if (call->rttKnown)
            w.Double(Hundredths(call->rttMs));
        else
            w.Null();
        Key(w, "packets_sent");
        w.Uint64(call->sent);
        Key(w, "packets_received");
        w.Uint64(call->received);
        Key(w, "packets_lost");
        w.Uint64(call->lost);
        Key(w, "packets_late");
        w.Uint64(call->late);
        w.EndObject();
    }
    w.EndObject();
    w.EndObject();
}

}  // namespace

// Works from the snapshot alone, so the same snapshot gives the same text. Each Key must be
// followed by exactly one value; the Write functions supply theirs as a complete object.
std::string BuildStatusJson(const StatusSnapshot& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    Key(w, "version");
    Text(w, s.version);
    Key(w, "uptime_s");
    const int64_t up = (s.monotonicNow - s.started).toMicroSeconds();
    w.Int64(up > 0 ? up / 1000000 : 0);
    Key(w, "dial");
    WriteDial(w, s);
    Key(w, "voice");
    WriteVoice(w, s);
    Key(w, "line");
    WriteLine(w, s);
    // The more recent of the dial session's last error and the voice account's last
    // failure (an SDK that does not run, or has no usable configuration, always counts).
    Key(w, "last_error");
    const std::string voice = VoiceFailure(s.voice);
    const bool voiceStanding = !s.voice.running || !s.voice.configured;
    const int64_t dialAt = s.dial.lastError.empty() ? 0 : s.dial.lastErrorAt.toMicroSeconds();
    const int64_t voiceAt = voice.empty() ? 0 : s.voice.lastFailureUs;
    // Tested before the times, because a standing voice problem may have lastFailureUs 0 and would
    // then lose to an old dial error. Otherwise the later time wins and a tie goes to the dial
    // session: dial at 50 s and voice at 40 s reports the dial error.
    if (voiceStanding)
        Text(w, "voice: " + voice);
    else if (dialAt == 0 && voiceAt == 0)
        w.Null();
    else if (dialAt >= voiceAt)
        Text(w, "dial: " + s.dial.lastError);
    else
        Text(w, "voice: " + voice);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

StatusSnapshot CollectStatus(CQvTime started) {
    StatusSnapshot s;
    s.version = DC_VERSION_TEXT;
    s.started = started;
    // GetStatus returns the session's state and fills in dialServer through its argument. The
    // three parts are read one after another, not at one instant, so the line may name a call that
    // the engine's list does not contain.
    s.dial = DuRezoviz::Singleton<CNginxCommModule>::Instance()->GetStatus(s.dialServer);
    caas::GetEngineStatus(s.voice);
    s.line = DuRezoviz::Singleton<ZURIModule>::Instance()->GetLineStatus();
    // Read last, so that no time in the parts lies after them.
    s.monotonicNow = CQvTime::monotonic();
    s.wallNow = CQvTime::now();
    return s;
}

namespace {
CQvTime g_started;  // written once on the main thread before the command window exists
}

// WinMain calls this before it creates the mutex and starts the modules, so the uptime includes
// the start-up itself.
void NoteProcessStart() { g_started = CQvTime::monotonic(); }

// Runs inside the window procedure on the main thread, so the message loop waits until the
// document is built.
std::string StatusJson() { return BuildStatusJson(CollectStatus(g_started)); }

}  // namespace app
