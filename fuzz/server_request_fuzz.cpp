// A server request body through the dial module: the packet goes in as the TCP client
// hands it over (a PacketArrivalTask run on the module thread, here the fuzzing thread),
// so the real acknowledgement, parse and DispatchCommand path runs.
//
// Two modes, chosen by the first byte: raw body bytes, or a structured body in which
// every field of every command ("cmd" included) gets a JSON value of a type the input
// picks (absent, null, booleans, integers, doubles, huge numbers, strings, arrays,
// objects). In the structured mode the calls the module makes on the voice line are
// checked against a small model: a value of another type than string is never read as
// text, amounts are strtod of the text, the line state decides as the dial server
// protocol says. In both modes: exactly one acknowledgement when connected, none when
// not, and no log line carries the call secret or the voice password.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "fuzz_support.h"
#include "nginxcomm/NginxCommModule.h"
#include "nginxcomm/Tasks.h"

namespace {

const char kSecret[] = "Zq7SecretCallXy";
const char kPwd[] = "Vb9VoicePassWd";
const char kId6d[] = "600001";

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

// What the module must ask of the voice line for one command.
void Expect(const Command& c, LineState line, std::vector<std::string>& out) {
    if (!c.isObject) return;
    const Field& cmdField = c.fields[0];
    if (cmdField.kind != Word && cmdField.kind != Text) return;
    const std::string cmd = cmdField.text;
    const std::string caller = S(c, 1), callee = S(c, 2);
    const double price = std::strtod(S(c, 3).c_str(), nullptr);
    const double money = std::strtod(S(c, 4).c_str(), nullptr);
    using fuzzsupport::RecordingVoiceLine;
    if (cmd == "callout") {
        if (price <= money && line == LineState::LINE_IDLE)
            out.push_back("Callout " + caller + "|" + callee + "|" + RecordingVoiceLine::Num(price) + "|" +
                          RecordingVoiceLine::Num(money));
    } else if (cmd == "senddtmf") {
        if (line == LineState::LINE_IN || line == LineState::LINE_OUT) out.push_back("SendDtmf " + S(c, 5) + "|" + S(c, 6));
    } else if (cmd == "callon") {
        if (money >= price)
            out.push_back("CallInAccept " + caller + "|" + RecordingVoiceLine::Num(price) + "|" +
                          RecordingVoiceLine::Num(money));
    } else if (cmd == "calloff") {
        if (line == LineState::LINE_IN) out.push_back("CallOff " + caller);
        if (line == LineState::LINE_OUT) out.push_back("CallOff " + callee);
    }
}

// Lines that begin with prefix (a logged body may quote any text further on).
size_t CountLines(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : fuzzsupport::Lines()) n += l.compare(0, prefix.size(), prefix) == 0;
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
    fuzzsupport::RecordingVoiceLine voice;
    voice.lineState = static_cast<LineState>(mode & 3);  // each of the four states
    const bool connected = (mode & 4) != 0;
    static const uint16_t kKinds[] = {DialWire::kBodyKindObject, DialWire::kBodyKindArray, 0, 7};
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
        if (array != (bodyKind == DialWire::kBodyKindArray)) commands.clear();  // a mismatched body runs no command
        if (bodyKind != DialWire::kBodyKindObject && bodyKind != DialWire::kBodyKindArray) commands.clear();
    } else {
        body = fdp.ConsumeRemainingBytesAsString();
    }

    std::unique_ptr<CNginxCommModule> module(new CNginxCommModule());
    module->SetVoiceLine(&voice);
    module->m_state = CNginxCommModule::LoggedIn;
    module->m_connected = connected;
    module->m_callid = "agent1";
    module->m_callsecret = kSecret;
    module->m_pwd = kPwd;
    module->m_id6d = kId6d;
    module->m_companyId = "c100";
    module->m_loginUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

    DialPacketPtr packet(new CQvDialPacketBase());
    packet->SetDirection(DialWire::kDirectionRequest);
    packet->SetBodyKind(bodyKind);
    packet->SetStatus(statusNo ? "no" : "ok");
    packet->SetBody(body);
    packet->StampLoginUuid(module->m_loginUuid);
    packet->StampPacketId("7c9e6679-7425-40de-944b-e07fc1f90ae7");

    fuzzsupport::Lines().clear();
    DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx> task(new ns_nctask::PacketArrivalTask(packet));
    module->processTask(task);

    // One acknowledgement when connected; none without a connection.
    const size_t acks = CountLines("[CNginxCommModule] 发送响应包 PacketID = ");
    if (acks != (connected ? 1u : 0u)) std::abort();

    if (structured) {
        std::vector<std::string> expected;
        for (const Command& c : commands) Expect(c, voice.lineState, expected);
        if (voice.calls != expected) std::abort();
    }
    if (body.find(kSecret) == std::string::npos && fuzzsupport::Logged(kSecret)) std::abort();
    if (body.find(kPwd) == std::string::npos && fuzzsupport::Logged(kPwd)) std::abort();
    module->SetVoiceLine(nullptr);
    return 0;
}
