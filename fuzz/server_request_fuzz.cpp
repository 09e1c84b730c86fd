// A server request body through a DialSession: the session is brought to work through its
// events (login command, login timer and HTTP answer, voice account online, connect timer,
// connected, the login request answered; for the cases without a connection, a close
// after that), then the request goes in as the module hands it over (OnPacket, then
// OnPacketArrival), so the real acknowledgement, parse and command dispatch run.
//
// Two modes, chosen by the mode byte: raw body bytes, or a structured body in which
// every field of every command ("cmd" included) gets a JSON value of a type the input
// picks (absent, null, booleans, integers, doubles, huge numbers, strings, arrays,
// objects). In the structured mode what the session does is checked against a small
// model: the calls on the voice line (a value of another type than string is never read
// as text, amounts are strtod of the text, the line state decides as the dial server
// protocol says), the conflicts it reports for a callout on a held line (describing that
// line) and the logout it queues for a "quit" of this agent. In both modes: with a
// connection, a tloss for status "no", then exactly one acknowledgement of this request,
// then nothing but conflict reports; without one, nothing is sent at all; no timer starts
// or stops, the state stays LoggedIn; no log line carries the call secret or the voice
// password (unless the body itself does).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "dial_fakes.h"
#include "fuzz_support.h"
#include "protocol/PacketFormat.h"

namespace {

const char kSecret[] = "Zq7SecretCallXy";
const char kPwd[] = "Vb9VoicePassWd";
const char kId6d[] = "600001";
const char kAccount[] =
    "{\"status\":\"success\",\"data\":{\"company_id\":\"c100\",\"id6d\":\"600001\",\"ims\":\"8613800000001\","
    "\"pwd\":\"Vb9VoicePassWd\",\"display\":\"02100000001\"}}";

const char* const kFields[] = {"cmd", "caller", "callee", "price", "money", "session_id", "number", "id6d"};
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];
const char* const kWords[] = {"callout", "senddtmf", "callon", "calloff", "quit", "Callout", "600001", "600002",
                              "0", "0.1", "5", "-1", "nan", "inf", "-inf", "1e309", "abc", "", "0x10", " 7"};

enum Kind { Absent, Null, True, False, Int, NegInt, Double, Huge, Word, Text, Array, Object, KindCount };

struct Field {
    Kind kind = Absent;
    std::string text;  // the string value when kind is Word or Text
};
struct Command {
    bool isObject = true;
    Field fields[kFieldCount];
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteValue(Writer& w, FuzzedDataProvider& fdp, Field& f) {
    switch (f.kind) {
    case Null: w.Null(); break;
    case True: w.Bool(true); break;
    case False: w.Bool(false); break;
    case Int: w.Int(fdp.ConsumeIntegral<int32_t>()); break;
    case NegInt: w.Int64(-static_cast<int64_t>(fdp.ConsumeIntegral<uint32_t>()) - 1); break;
    case Double: w.Double(fdp.ConsumeFloatingPointInRange<double>(-1e6, 1e6)); break;
    case Huge: w.Uint64(fdp.ConsumeIntegral<uint64_t>() | (uint64_t(1) << 63)); break;
    case Word:
        f.text = kWords[fdp.ConsumeIntegralInRange<size_t>(0, sizeof kWords / sizeof kWords[0] - 1)];
        w.String(f.text.data(), static_cast<rapidjson::SizeType>(f.text.size()));
        break;
    case Text:
        f.text = fdp.ConsumeRandomLengthString(24);
        w.String(f.text.data(), static_cast<rapidjson::SizeType>(f.text.size()));
        break;
    case Array:
        w.StartArray();
        w.String("callout");
        w.Int(1);
        w.EndArray();
        break;
    case Object:
        w.StartObject();
        w.Key("cmd");
        w.String("callout");
        w.EndObject();
        break;
    default: break;
    }
}

void WriteCommand(Writer& w, FuzzedDataProvider& fdp, Command& c) {
    c.isObject = fdp.ConsumeIntegralInRange<int>(0, 7) != 0;
    if (!c.isObject) {
        Field f;
        f.kind = static_cast<Kind>(fdp.ConsumeIntegralInRange<int>(Null, Object - 1));
        WriteValue(w, fdp, f);
        return;
    }
    w.StartObject();
    for (int i = 0; i < kFieldCount; ++i) {
        Field& f = c.fields[i];
        f.kind = static_cast<Kind>(fdp.ConsumeIntegralInRange<int>(0, KindCount - 1));
        if (i == 0 && f.kind == Absent && fdp.ConsumeBool()) f.kind = Word;  // mostly a real command
        if (f.kind == Absent) continue;
        w.Key(kFields[i]);
        WriteValue(w, fdp, f);
    }
    w.EndObject();
}

std::string S(const Command& c, int i) {
    const Field& f = c.fields[i];
    return (f.kind == Word || f.kind == Text) ? f.text : std::string();
}

// What the session must do for one command: calls on the voice line, conflict reports
// sent (as "caller|callee|type"), requests to the host.
struct Expected {
    std::vector<std::string> voice;
    std::vector<std::string> conflicts;
    std::vector<std::string> host;
};

void Expect(const Command& c, const LineSnapshot& line, bool connected, Expected& out) {
    if (!c.isObject) return;
    const Field& cmdField = c.fields[0];
    if (cmdField.kind != Word && cmdField.kind != Text) return;
    const std::string cmd = cmdField.text;
    const std::string caller = S(c, 1), callee = S(c, 2);
    const double price = std::strtod(S(c, 3).c_str(), nullptr);
    const double money = std::strtod(S(c, 4).c_str(), nullptr);
    using fuzzsupport::RecordingVoiceLine;
    if (cmd == "callout") {
        if (!(price <= money)) return;
        if (line.state == LineState::LINE_IDLE) {
            out.voice.push_back("Callout " + caller + "|" + callee + "|" + RecordingVoiceLine::Num(price) + "|" +
                                RecordingVoiceLine::Num(money));
        } else if (connected) {
            // The conflict describes the call that holds the line.
            if (line.state == LineState::LINE_IN) out.conflicts.push_back(line.peer + "|" + line.display + "|in");
            if (line.state == LineState::LINE_OUT) out.conflicts.push_back(line.display + "|" + line.peer + "|out");
            if (line.state == LineState::LINE_INVALID) out.conflicts.push_back("||invalid");
        }
    } else if (cmd == "senddtmf") {
        if (line.state == LineState::LINE_IN || line.state == LineState::LINE_OUT)
            out.voice.push_back("SendDtmf " + S(c, 5) + "|" + S(c, 6));
    } else if (cmd == "callon") {
        if (money >= price)
            out.voice.push_back("CallInAccept " + caller + "|" + RecordingVoiceLine::Num(price) + "|" +
                                RecordingVoiceLine::Num(money));
    } else if (cmd == "calloff") {
        if (line.state == LineState::LINE_IN) out.voice.push_back("CallOff " + caller);
        if (line.state == LineState::LINE_OUT) out.voice.push_back("CallOff " + callee);
    } else if (cmd == "quit") {
        if (S(c, 7) == kId6d)
            out.host.push_back(std::string("QueueLogout agent1|") + kSecret);
    }
}

std::string Member(const rapidjson::Document& d, const char* name) {
    auto it = d.FindMember(name);
    if (it == d.MemberEnd() || !it->value.IsString()) return "<none>";
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A request the session sent: its "cmd", and for a conflict report "caller|callee|type"
// (empty when the body is not a JSON object, or not this agent's).
std::string Request(const CQvDialPacketBase& p, const std::string& loginUuid, std::string* conflict) {
    if (p.GetDirection() != DialWire::kDirectionRequest || p.GetLoginUuid() != loginUuid) return std::string();
    rapidjson::Document d;
    d.Parse(p.GetBody().c_str(), p.GetBody().size());
    if (d.HasParseError() || !d.IsObject()) return std::string();
    const std::string cmd = Member(d, "cmd");
    if (cmd == "callconflict") {
        if (Member(d, "id6d") != kId6d) return std::string();
        *conflict = Member(d, "caller") + "|" + Member(d, "callee") + "|" + Member(d, "type");
    }
    return cmd;
}

// Brings a session to work on a connection (and, when not `connected`, closes that
// connection again). The voice line is idle meanwhile.
DialPacketPtr BringUp(DialSession& session, fuzzsupport::FakePorts& ports, bool connected) {
    ports.answers.emplace_back(0, kAccount);
    session.OnLoginCommand("agent1", kSecret);
    session.OnTimer(DialTimer::Login);
    if (session.GetState() != DialSession::LoggedIn) std::abort();
    const DialPacketPtr login = fuzzsupport::ConnectSession(session, ports);
    if (!login) std::abort();
    fuzzsupport::Arrive(session, login->MakeResponse());
    if (!ports.timer(DialTimer::Heartbeat).running || ports.timer(DialTimer::Connect).running) std::abort();
    if (!connected) {
        session.OnClosed();
        if (ports.timer(DialTimer::Heartbeat).running || !ports.timer(DialTimer::Connect).running) std::abort();
    }
    return login;
}

int TimerChanges(const fuzzsupport::FakePorts& ports) {
    int n = 0;
    for (const auto& t : ports.timers) n += t.starts + t.stops;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::QuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
    const auto lineState = static_cast<LineState>(mode & 3);
    const bool connected = (mode & 4) != 0;
    static const uint16_t kKinds[] = {1, 2, 0, 7};
    const uint16_t bodyKind = kKinds[(mode >> 3) & 3];
    const bool statusNo = (mode & 0x20) != 0;
    const bool structured = (mode & 0x40) != 0;

    std::string body;
    std::vector<Command> commands;
    if (structured) {
        rapidjson::StringBuffer sb;
        Writer w(sb);
        const bool array = fdp.ConsumeBool();
        if (array) {
            commands.resize(fdp.ConsumeIntegralInRange<size_t>(0, 4));
            w.StartArray();
            for (Command& c : commands) WriteCommand(w, fdp, c);
            w.EndArray();
        } else {
            commands.resize(1);
            WriteCommand(w, fdp, commands[0]);
        }
        body.assign(sb.GetString(), sb.GetSize());
        if (array != (bodyKind == 2)) commands.clear();  // a mismatched body runs no command
        if (bodyKind != 1 && bodyKind != 2) commands.clear();
    } else {
        body = fdp.ConsumeRemainingBytesAsString();
    }

    fuzzsupport::RecordingVoiceLine voice;
    fuzzsupport::FakePorts ports;
    DialSession session(fuzzsupport::FuzzSettings(), ports, ports, ports, &voice);
    const std::string loginUuid = BringUp(session, ports, connected)->GetLoginUuid();

    voice.calls.clear();
    voice.line.state = lineState;
    ports.sent.clear();
    const int timerChanges = TimerChanges(ports);
    const int restarts = ports.timer(DialTimer::Heartbeat).restarts;
    const std::string packetId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

    DialPacketPtr packet(new CQvDialPacketBase());
    packet->SetDirection(DialWire::kDirectionRequest);
    packet->SetBodyKind(bodyKind);
    packet->SetStatus(statusNo ? "no" : "ok");
    packet->SetBody(body);
    packet->StampLoginUuid(loginUuid);
    packet->StampPacketId(packetId);

    fuzzsupport::Lines().clear();
    if (!fuzzsupport::Arrive(session, packet)) std::abort();  // LoggedIn takes every packet

    // What went out: with a connection, a tloss for status "no", this request's one
    // acknowledgement, then conflict reports only; without one, nothing.
    std::vector<std::string> conflicts;
    size_t at = 0;
    if (connected) {
        std::string none;
        if (statusNo && (at >= ports.sent.size() || Request(*ports.sent[at++], loginUuid, &none) != "tloss"))
            std::abort();
        if (at >= ports.sent.size()) std::abort();
        const DialPacketPtr& ack = ports.sent[at++];
        if (ack->GetDirection() != DialWire::kDirectionResponse || ack->GetPacketId() != packetId ||
            ack->GetLoginUuid() != loginUuid || !ack->GetBody().empty() || ack->GetStatus() != "ok")
            std::abort();
        for (; at < ports.sent.size(); ++at) {
            std::string conflict;
            if (Request(*ports.sent[at], loginUuid, &conflict) != "callconflict") std::abort();
            conflicts.push_back(conflict);
        }
    } else if (!ports.sent.empty()) {
        std::abort();
    }
    // A packet answers the heartbeats: the wait restarts while they run (connected only).
    if (ports.timer(DialTimer::Heartbeat).restarts != restarts + (connected ? 1 : 0)) std::abort();
    if (TimerChanges(ports) != timerChanges || session.GetState() != DialSession::LoggedIn) std::abort();

    const std::string logout = std::string("QueueLogout agent1|") + kSecret;
    if (structured) {
        Expected expected;
        for (const Command& c : commands) Expect(c, voice.line, connected, expected);
        if (voice.calls != expected.voice || conflicts != expected.conflicts || ports.host != expected.host)
            std::abort();
    } else {
        for (const std::string& h : ports.host)
            if (h != logout) std::abort();
    }
    if (body.find(kSecret) == std::string::npos && fuzzsupport::Logged(kSecret)) std::abort();
    if (body.find(kPwd) == std::string::npos && fuzzsupport::Logged(kPwd)) std::abort();
    return 0;
}
