// CNginxCommModule: commands of the dial server (module thread only).
#include <cstdlib>
#include <sstream>

#include <rapidjson/document.h>

#include "durezoviz/Logger.h"
#include "nginxcomm/JsonFields.h"
#include "nginxcomm/NginxCommModule.h"
#include "protocol/DialPackets.h"

using namespace DuRezoviz;
using nginxcomm_json::Member;
using nginxcomm_json::StringMember;

namespace {

using RequestDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator>;

// A field that is absent (or not a string) keeps its default: empty text.
template <class Value>
std::string Text(const Value& command, const char* name) {
    std::string s;
    StringMember(command, name, &s);
    return s;
}

// Amounts are decimal text read as atof reads it (strtod without an end pointer); absent or
// not a number gives 0. strtod rather than atof itself: the Windows C runtime's atof does
// not read "nan" or "inf", so the two builds would judge the same command differently.
template <class Value>
double Amount(const Value& command, const char* name) {
    std::string s = Text(command, name);
    return std::strtod(s.c_str(), nullptr);
}

std::string Format(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

void CNginxCommModule::OnServerRequest(const DialPacketPtr& packet) {
    // The acknowledgement goes out first, whatever the body turns out to be.
    if (m_connected) {
        DialPacketPtr response = packet->MakeResponse();
        if (response) {
            response->Encode();
            SendPacket(response);
            CQvLogger::Info("[CNginxCommModule] 发送响应包 PacketID = " + response->GetPacketId());
        }
    }
    const std::string& body = packet->GetBody();
    {
        RequestDocument doc(&m_jsonAllocator);
        // Iterative parsing: nesting depth costs heap, not stack, so a hostile body cannot
        // overflow the thread's stack.
        doc.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
        if (doc.HasParseError()) {
            CQvLogger::Error("[CNginxCommModule] 解析服务器请求json包体失败, json包体为 : \r\n" + body);
        } else if (packet->GetBodyKind() == 2) {
            if (doc.IsArray()) {
                for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) DispatchCommand(doc[i]);
            } else {
                DispatchCommand(JsonValue());  // not an array: no command
            }
        } else if (packet->GetBodyKind() == 1) {
            DispatchCommand(static_cast<const JsonValue&>(doc));
        }
    }
    m_jsonAllocator.Clear();
}

void CNginxCommModule::DispatchCommand(const JsonValue& command) {
    std::string cmd;
    // A command that is not an object, or whose "cmd" is not text, has no command name.
    if (!StringMember(command, "cmd", &cmd)) {
        CQvLogger::Error("[CNginxCommModule] 服务器请求包中json串无cmd字段");
        return;
    }
    if (cmd == "callout") {
        OnCallout(command);
    } else if (cmd == "senddtmf") {
        OnSendDtmf(command);
    } else if (cmd == "callon") {
        OnCallOn(command);
    } else if (cmd == "calloff") {
        OnCallOff(command);
    } else if (cmd == "quit") {
        OnQuitCommand(command);
    }
}

void CNginxCommModule::OnCallout(const JsonValue& command) {
    std::string caller = Text(command, "caller");
    std::string callee = Text(command, "callee");
    double price = Amount(command, "price");
    double money = Amount(command, "money");
    CQvLogger::Info("[CNginxCommModule] 收到呼出请求, caller = " + caller + " callee = " + callee +
                    " price = " + Format(price) + " money = " + Format(money));
    if (!(price <= money)) return;  // also stops on a not-a-number amount

    IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire);
    LineState lineState = CurrentLineState();
    if (lineState == LineState::LINE_IDLE) {
        if (line) line->Callout(caller, callee, price, money);
        return;
    }
    if (!m_connected) return;
    // The conflict describes the call that holds the line, not the one requested.
    if (lineState == LineState::LINE_IN) {
        std::string holdCaller = line ? line->GetPeerNumber() : std::string();
        std::string holdCallee = line ? line->GetDisplay() : std::string();
        ReportConflict(holdCaller, holdCallee, "in");
        CQvLogger::Info("[CNginxCommModule] 上报线路被已有呼入占用冲突, caller = " + holdCaller + " callee = " + holdCallee);
    } else if (lineState == LineState::LINE_OUT) {
        std::string holdCaller = line ? line->GetDisplay() : std::string();
        std::string holdCallee = line ? line->GetPeerNumber() : std::string();
        ReportConflict(holdCaller, holdCallee, "out");
        CQvLogger::Info("[CNginxCommModule] 上报线路被已有呼出占用冲突, caller = " + holdCaller + " callee = " + holdCallee);
    } else if (lineState == LineState::LINE_INVALID) {
        ReportConflict("", "", "invalid");
        CQvLogger::Info("[CNginxCommModule] 上报线路不可用冲突");
    }
}

void CNginxCommModule::ReportConflict(const std::string& caller, const std::string& callee, const std::string& type) {
    DialPacketPtr conflict(new CQvDialPacketCallconflictReq(m_loginUuid, m_id6d, caller, callee, type));
    conflict->Build(&m_packetAllocator);
    SendPacket(conflict);
    m_packetAllocator.Clear();
}

void CNginxCommModule::OnSendDtmf(const JsonValue& command) {
    std::string sessionId = Text(command, "session_id");
    std::string number = Text(command, "number");
    CQvLogger::Info("[CNginxCommModule] 收到拨打数字键盘请求, session_id = " + sessionId + " number = " + number);
    LineState lineState = CurrentLineState();
    if (lineState == LineState::LINE_OUT || lineState == LineState::LINE_IN) {
        if (IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire)) line->SendDtmf(sessionId, number);
    }
}

void CNginxCommModule::OnCallOn(const JsonValue& command) {
    std::string caller = Text(command, "caller");
    std::string callee = Text(command, "callee");
    double price = Amount(command, "price");
    double money = Amount(command, "money");
    CQvLogger::Info("[CNginxCommModule] 收到来电接通请求, caller = " + caller + " callee = " + callee +
                    " price = " + Format(price) + " money = " + Format(money));
    if (!(money >= price)) return;
    if (IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire)) line->CallInAccept(caller, price, money);
}

void CNginxCommModule::OnCallOff(const JsonValue& command) {
    std::string caller = Text(command, "caller");
    std::string callee = Text(command, "callee");
    CQvLogger::Info("[CNginxCommModule] 收到挂断请求, caller = " + caller + " callee = " + callee);
    IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire);
    if (!line) return;
    LineState lineState = CurrentLineState();
    if (lineState == LineState::LINE_IN) {
        line->CallOff(caller);
    } else if (lineState == LineState::LINE_OUT) {
        line->CallOff(callee);
    }
}

void CNginxCommModule::OnQuitCommand(const JsonValue& command) {
    std::string id6d;
    if (!StringMember(command, "id6d", &id6d)) return;
    CQvLogger::Info("[CNginxCommModule] 收到服务器下发的quit命令, 下发的id6d = " + id6d + " 当前工作的id6d = " + m_id6d);
    if (id6d == m_id6d && GetState() == LoggedIn) PostLogout(m_callid, m_callsecret);
}
