// DialSession: the dial server's commands and the call event reports.
#include <cstdlib>
#include <sstream>

#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"
#include "nginxcomm/DialSession.h"
#include "nginxcomm/JsonFields.h"
#include "protocol/DialPackets.h"

using namespace DuRezoviz;
using nginxcomm_json::StringMember;

namespace {

using RequestDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;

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

// The fields of "callout" and "callon".
struct CallRequest {
    std::string caller, callee;
    double price, money;

    template <class Value>
    explicit CallRequest(const Value& command)
        : caller(Text(command, "caller")),
          callee(Text(command, "callee")),
          price(Amount(command, "price")),
          money(Amount(command, "money")) {}
    // The tail of the request's log line.
    std::string Describe() const {
        return "caller = " + PeerText(caller) + " callee = " + PeerText(callee) + " price = " + Format(price) +
               " money = " + Format(money);
    }
};

}  // namespace

LineSnapshot DialSession::SnapshotLine() const { return m_line ? m_line->GetLineSnapshot() : LineSnapshot(); }

void DialSession::OnServerRequest(const DialPacketPtr& packet) {
    // The request's lines are written once it is acknowledged and carried out: a callout's
    // INVITE waits for no log write.
    CQvLogHold hold;
    // The acknowledgement goes out first, whatever the body turns out to be.
    if (m_connected) {
        if (DialPacketPtr response = packet->MakeResponse()) {
            Send(response);
            CQvLogger::Info("[CNginxCommModule] 发送响应包 PacketID = " + response->GetPacketId());
        }
    }
    const std::string& body = packet->GetBody();
    {
        RequestDocument doc(&m_jsonAllocator);
        nginxcomm_json::ParsePeerJson(doc, body);
        if (doc.HasParseError()) {
            CQvLogger::Error("[CNginxCommModule] 解析服务器请求json包体失败, json包体为 : \r\n" + PeerText(body));
        } else if (packet->GetBodyKind() == DialWire::kBodyKindArray) {
            if (doc.IsArray()) {
                for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) DispatchCommand(doc[i]);
            } else {
                DispatchCommand(JsonValue());  // not an array: no command
            }
        } else if (packet->GetBodyKind() == DialWire::kBodyKindObject) {
            DispatchCommand(static_cast<const JsonValue&>(doc));
        }
    }
    m_jsonAllocator.Clear();
}

void DialSession::DispatchCommand(const JsonValue& command) {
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

void DialSession::OnCallout(const JsonValue& command) {
    const CallRequest r(command);
    // The fast path: a line seen taken here is reported at once. The voice line decides
    // for good; when it finds the line taken after all, it reports back (OnCallConflict).
    // A call to place is handed on before its log line is even made.
    LineSnapshot line;
    const bool enough = r.price <= r.money;  // also false for a not-a-number amount
    if (enough) {
        line = SnapshotLine();
        if (line.state == LineState::LINE_IDLE && m_line) m_line->Callout(r.caller, r.callee, r.price, r.money);
    }
    CQvLogger::Info("[CNginxCommModule] 收到呼出请求, " + r.Describe());
    if (enough) ReportConflict(line);  // nothing when the line was idle
}

void DialSession::OnCallConflict(const LineSnapshot& line) { ReportConflict(line); }

void DialSession::ReportConflict(const LineSnapshot& line) {
    if (line.state == LineState::LINE_IDLE) return;  // nothing holds the line
    // The conflict describes the call that holds the line, not the one requested.
    std::string caller, callee, type;
    switch (line.state) {
    case LineState::LINE_IN:
        caller = line.peer;
        callee = line.display;
        type = "in";
        break;
    case LineState::LINE_OUT:
        caller = line.display;
        callee = line.peer;
        type = "out";
        break;
    case LineState::LINE_INVALID:
        type = "invalid";
        break;
    case LineState::LINE_IDLE:
        return;
    }
    if (!CanReport()) {
        // It describes a moment that has passed: it is not kept for later.
        CQvLogger::Warn("[CNginxCommModule] 与服务器的连接未就绪, 丢弃线路冲突上报, type = " + type);
        return;
    }
    SendRequest(DialPacketPtr(new CQvDialPacketCallconflictReq(m_loginUuid, m_id6d, caller, callee, type)));
    if (line.state == LineState::LINE_IN) {
        CQvLogger::Info("[CNginxCommModule] 上报线路被已有呼入占用冲突, caller = " + PeerText(caller) +
                        " callee = " + PeerText(callee));
    } else if (line.state == LineState::LINE_OUT) {
        CQvLogger::Info("[CNginxCommModule] 上报线路被已有呼出占用冲突, caller = " + PeerText(caller) +
                        " callee = " + PeerText(callee));
    } else {
        CQvLogger::Info("[CNginxCommModule] 上报线路不可用冲突");
    }
}

void DialSession::OnSendDtmf(const JsonValue& command) {
    std::string sessionId = Text(command, "session_id");
    std::string number = Text(command, "number");
    CQvLogger::Info("[CNginxCommModule] 收到拨打数字键盘请求, session_id = " + PeerText(sessionId) +
                    " number = " + PeerText(number));
    LineState state = SnapshotLine().state;
    if ((state == LineState::LINE_OUT || state == LineState::LINE_IN) && m_line) m_line->SendDtmf(sessionId, number);
}

void DialSession::OnCallOn(const JsonValue& command) {
    const CallRequest r(command);
    CQvLogger::Info("[CNginxCommModule] 收到来电接通请求, " + r.Describe());
    if (!(r.money >= r.price)) return;  // the line is the voice line's to check
    if (m_line) m_line->CallInAccept(r.caller, r.price, r.money);
}

void DialSession::OnCallOff(const JsonValue& command) {
    std::string caller = Text(command, "caller");
    std::string callee = Text(command, "callee");
    CQvLogger::Info("[CNginxCommModule] 收到挂断请求, caller = " + PeerText(caller) + " callee = " + PeerText(callee));
    if (!m_line) return;
    LineState state = SnapshotLine().state;
    if (state == LineState::LINE_IN) {
        m_line->CallOff(caller);
    } else if (state == LineState::LINE_OUT) {
        m_line->CallOff(callee);
    }
}

void DialSession::OnQuitCommand(const JsonValue& command) {
    std::string id6d;
    if (!StringMember(command, "id6d", &id6d)) return;
    CQvLogger::Info("[CNginxCommModule] 收到服务器下发的quit命令, 下发的id6d = " + PeerText(id6d) +
                    " 当前工作的id6d = " + PeerText(m_id6d));
    if (id6d == m_id6d && GetState() == LoggedIn) m_host.QueueLogout(m_callid, m_callsecret);
}

// ---------------------------------------------------------------------------------------
// Call event reports. Ringing and incoming calls describe a moment: while the server cannot
// take them (no connection, or this connection's login not answered yet) they are dropped.
// The start and end of a session are held until it can, so no session stays open at the
// server for want of its end.

void DialSession::OnCallIn(const std::string& caller, const std::string& callee) {
    m_callIn = PendingCallIn{caller, callee, std::string()};
    if (!CanReport()) {
        if (GetState() == Idle) {  // no session to tell it in
            m_callIn.reset();
            CQvLogger::Warn("[CNginxCommModule] 与服务器的连接未就绪, 丢弃来电请求, caller = " + PeerText(caller) +
                            "callee = " + PeerText(callee));
            return;
        }
        CQvLogger::Warn("[CNginxCommModule] 与服务器的连接未就绪, 暂存来电请求, caller = " + PeerText(caller) +
                        "callee = " + PeerText(callee));
        return;
    }
    SendCallIn();
}

void DialSession::SendCallIn() {
    DialPacketPtr packet(new CQvDialPacketCallinReq(m_loginUuid, m_id6d, m_callIn->caller, m_callIn->callee));
    if (!SendRequest(packet)) {
        m_callIn.reset();
        return;
    }
    m_callIn->packetId = packet->GetPacketId();
    CQvLogger::Info("[CNginxCommModule] 发送来电请求, caller = " + PeerText(m_callIn->caller) +
                    "callee = " + PeerText(m_callIn->callee));
}

void DialSession::OnAlerting(const std::string& caller, const std::string& callee) {
    if (!CanReport()) {
        CQvLogger::Warn("[CNginxCommModule] 与服务器的连接未就绪, 丢弃振铃请求, caller = " + PeerText(caller) +
                        "callee = " + PeerText(callee));
        return;
    }
    SendRequest(DialPacketPtr(new CQvDialPacketAlertingReq(m_loginUuid, m_id6d, m_companyId, caller, callee)));
    CQvLogger::Info("[CNginxCommModule] 发送振铃请求, caller = " + PeerText(caller) + "callee = " + PeerText(callee));
}

void DialSession::OnSessionStart(const CallReport& r) { ReportSession(false, r); }

void DialSession::OnSessionEnd(const CallReport& r) { ReportSession(true, r); }

void DialSession::ReportSession(bool end, const CallReport& r) {
    m_callIn.reset();  // an incoming call that starts or ends rings no more
    if (CanReport()) {
        SendSessionReport(end, r);
        return;
    }
    if (GetState() == Idle) {  // the session it belonged to is over: nowhere to send it
        if (end && KeepUnreportedEnd(r)) return;
        CQvLogger::Error("[CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = " + PeerText(r.sessionId));
        return;
    }
    if (m_heldReports.size() >= kMaxHeldReports) {
        CQvLogger::Error("[CNginxCommModule] 待发送的会话报告超过" + std::to_string(kMaxHeldReports) +
                         "条, 丢弃最早的一条, sessionid = " + PeerText(m_heldReports.front().report.sessionId));
        m_heldReports.pop_front();
    }
    m_heldReports.push_back(HeldReport{end, r});
    CQvLogger::Info(std::string("[CNginxCommModule] 与服务器的连接未就绪, 暂存") + (end ? "会话结束" : "会话开始") +
                    "请求, sessionid = " + PeerText(r.sessionId));
}

void DialSession::SendSessionReport(bool end, const CallReport& r) {
    // The time is the event's own, whenever the report goes out.
    const std::string time = std::to_string(r.time.toSeconds());
    const std::string what = "caller = " + PeerText(r.caller) + "callee = " + PeerText(r.callee) +
                             "sessionid = " + PeerText(r.sessionId) + "type = " + PeerText(r.type);
    auto sent = [&](const DialPacketPtr& packet) {
        if (!SendRequest(packet)) return;
        m_unacked.push_back(SentReport{packet->GetPacketId(), HeldReport{end, r}});
        if (m_unacked.size() > kMaxHeldReports) m_unacked.pop_front();
    };
    if (end) {
        sent(DialPacketPtr(new CQvDialPacketSessionEndReq(m_loginUuid, m_id6d, m_companyId, r.sessionId, r.caller,
                                                          r.callee, r.type, time)));
        CQvLogger::Info("[CNginxCommModule] 发送会话结束请求, " + what + "endtime = " + time);
        // Cleared after the end went out: a crash in between reports the end twice at
        // worst, never not at all.
        for (auto it = m_openSessions.begin(); it != m_openSessions.end(); ++it) {
            if (it->sessionId != r.sessionId) continue;
            m_openSessions.erase(it);
            if (m_journal) m_journal->Closed(r.sessionId);
            break;
        }
    } else {
        // Written before the start goes out: a crash in between reports the end of a
        // session the server never heard of at worst, never leaves one open there.
        bool known = false;  // sent before, on a connection that died unanswered
        for (const OpenSession& s : m_openSessions) known = known || s.sessionId == r.sessionId;
        if (!r.sessionId.empty() && !known) {
            OpenSession open{r.sessionId, m_id6d, m_companyId, r.caller, r.callee, r.type};
            if (m_journal) m_journal->Opened(open);
            m_openSessions.push_back(open);
            if (m_openSessions.size() > kMaxHeldReports) m_openSessions.pop_front();
        }
        sent(DialPacketPtr(new CQvDialPacketSessionStartReq(m_loginUuid, m_id6d, m_companyId, r.sessionId, r.caller,
                                                            r.callee, r.type, time)));
        CQvLogger::Info("[CNginxCommModule] 发送会话开始请求, " + what + "begintime = " + time);
    }
}

// ---------------------------------------------------------------------------------------
// Sessions left open: by a run that crashed (the journal), or by a login session that ended
// before their end could go out.

void DialSession::RecoverSessions(const CQvTime& now) {
    if (!m_journal) return;
    for (OpenSession& s : m_journal->Recover()) {
        if (m_leftoverEnds.size() >= kMaxHeldReports) m_leftoverEnds.pop_front();
        m_leftoverEnds.push_back(LeftoverEnd{std::move(s), now});
    }
}

bool DialSession::KeepUnreportedEnd(const CallReport& r) {
    for (auto it = m_openSessions.begin(); it != m_openSessions.end(); ++it) {
        if (r.sessionId.empty() || it->sessionId != r.sessionId) continue;
        if (m_leftoverEnds.size() >= kMaxHeldReports) {
            CQvLogger::Error("[CNginxCommModule] 待发送的会话报告超过" + std::to_string(kMaxHeldReports) +
                             "条, 丢弃最早的一条, sessionid = " + PeerText(m_leftoverEnds.front().session.sessionId));
            m_leftoverEnds.pop_front();
        }
        m_leftoverEnds.push_back(LeftoverEnd{*it, r.time});
        m_openSessions.erase(it);  // the journal keeps it until its end goes out
        CQvLogger::Info("[CNginxCommModule] 会话结束请求留待下次登录后发送, sessionid = " + PeerText(r.sessionId));
        return true;
    }
    return false;
}

void DialSession::SendLeftoverEnds() {
    while (!m_leftoverEnds.empty()) {
        LeftoverEnd left = std::move(m_leftoverEnds.front());
        m_leftoverEnds.pop_front();
        const OpenSession& s = left.session;
        const std::string time = std::to_string(left.time.toSeconds());
        SendRequest(DialPacketPtr(new CQvDialPacketSessionEndReq(m_loginUuid, s.id6d, s.companyId, s.sessionId, s.caller,
                                                                 s.callee, s.type, time)));
        CQvLogger::Info("[CNginxCommModule] 发送遗留会话结束请求, caller = " + PeerText(s.caller) + "callee = " +
                        PeerText(s.callee) + "sessionid = " + PeerText(s.sessionId) + "type = " + PeerText(s.type) +
                        "endtime = " + time);
        if (m_journal) m_journal->Closed(s.sessionId);
    }
}
