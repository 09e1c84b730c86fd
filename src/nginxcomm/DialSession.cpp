// DialSession: login and logout, the HTTP account login, the connection to the dial
// server (login request, heartbeats, reconnect, quit) and the handling of arrived packets.
#include "nginxcomm/DialSession.h"

#include "durezoviz/HttpClient.h"
#include "durezoviz/HttpUrl.h"
#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"
#include "durezoviz/Util.h"
#include "nginxcomm/HttpParamMaker.h"
#include "nginxcomm/JsonFields.h"
#include "nginxcomm/LogMask.h"
#include "protocol/DialPackets.h"

using namespace DuRezoviz;
using nginxcomm_json::IntMember;
using nginxcomm_json::Member;
using nginxcomm_json::ParsePeerJson;
using nginxcomm_json::StringMember;

DialSession::DialSession(const DialSettings& settings, IDialTransport& transport, IDialTimers& timers,
                         IDialHost& host, IVoiceLine* line)
    : m_settings(settings),
      m_transport(transport),
      m_timers(timers),
      m_host(host),
      m_line(line),
      m_jsonAllocator(m_jsonBuffer, sizeof m_jsonBuffer, kJsonChunkSize),
      m_packetAllocator(m_packetBuffer, sizeof m_packetBuffer, kJsonChunkSize) {}

int32_t DialSession::GetState() const {
    CQvLockGuard guard(m_stateMutex);
    return m_state;
}

void DialSession::SetState(int32_t state) {
    CQvLockGuard guard(m_stateMutex);
    m_state = state;
}

DialStatus DialSession::GetStatus() const {
    CQvLockGuard guard(m_stateMutex);
    DialStatus status = m_status;
    status.state = m_state;
    return status;
}

void DialSession::PublishStatus() {
    CQvLockGuard guard(m_stateMutex);
    m_status.connecting = m_connecting;
    m_status.connected = m_connected;
    m_status.loginAnswered = m_connected && m_loginAnswered;
    m_status.relink = m_relink;
    m_status.domain = m_connectedDomain;
    if (!m_connected) m_status.lastAnswer = CQvTime();
}

void DialSession::NoteError(const std::string& text) {
    const CQvTime now = m_timers.Now();
    CQvLockGuard guard(m_stateMutex);
    m_status.lastError = text;
    m_status.lastErrorAt = now;
}

// ---------------------------------------------------------------------------------------
// Timers

void DialSession::StartTimer(DialTimer timer, int intervalSeconds) {
    if (!m_timerRunning.Start(timer)) return;
    // A configured interval of zero or below would make the timer fire on every pass.
    if (intervalSeconds <= 0) intervalSeconds = 1;
    m_timers.Start(timer, intervalSeconds);
}

void DialSession::StopTimer(DialTimer timer) {
    if (m_timerRunning.Stop(timer)) m_timers.Stop(timer);
}

void DialSession::OnTimer(DialTimer timer) {
    // An expiry already on its way when the timer was stopped is not acted on.
    if (!TimerRunning(timer)) return;
    switch (timer) {
    case DialTimer::Login:
        LoginHttp();
        break;
    case DialTimer::Connect:
        OnConnectTimer();
        break;
    case DialTimer::Heartbeat:
        OnHeartbeatTimer();
        break;
    case DialTimer::Quit:
        OnQuitTimer();
        break;
    }
    PublishStatus();
}

void DialSession::OnExit() {
    StopTimer(DialTimer::Login);
    m_heartbeatReqs.clear();
    StopTimer(DialTimer::Heartbeat);
    StopTimer(DialTimer::Connect);
    StopTimer(DialTimer::Quit);
    m_parkedLogins.clear();
    PublishStatus();
}

// ---------------------------------------------------------------------------------------
// Login and logout

void DialSession::OnLoginCommand(const std::string& callid, const std::string& callsecret) {
    int32_t state = GetState();
    if (state == Idle && !m_loginPending) {
        m_loginPending = true;
        m_callid = callid;
        m_callsecret = callsecret;
        StartTimer(DialTimer::Login, m_settings.loginInterval);
    } else if (state == Idle || state == LoggingOut) {
        // A login or logout is under way: hand the command back once it is over. Parked
        // rather than re-queued at once, so the loop does not spin on it meanwhile.
        m_parkedLogins.emplace_back(callid, callsecret);
    }
    // LoggedIn: dropped.
}

void DialSession::ReleaseParkedLogins() {
    while (!m_parkedLogins.empty()) {
        std::pair<std::string, std::string> login = std::move(m_parkedLogins.front());
        m_parkedLogins.pop_front();
        m_host.RequeueLogin(login.first, login.second);
    }
}

void DialSession::OnLoginSuccess(const Account& account) {
    StopTimer(DialTimer::Login);
    SetState(LoggedIn);
    m_companyId = account.companyId;
    m_id6d = account.id6d;
    m_imsAccount = (!account.ims.empty() && account.ims[0] == '+') ? account.ims : "+" + account.ims;
    m_pwd = account.pwd;
    m_loginUuid = account.uuid;
    if (m_line) m_line->Login(m_imsAccount, m_pwd, account.display);
    // Logins that waited for this one are now dropped (LoggedIn).
    ReleaseParkedLogins();
}

void DialSession::OnLoginError() {
    StopTimer(DialTimer::Login);
    ClearAccount();
    m_loginPending = false;
    SetState(Idle);
    ReleaseParkedLogins();
}

void DialSession::OnVoiceOnline() {
    if (!m_connected && GetState() == LoggedIn) StartConnectTimer();
}

void DialSession::OnLogoutCommand(const std::string& callid, const std::string& /*callsecret*/) {
    if (callid != m_callid) return;
    SetState(LoggingOut);
    StopTimer(DialTimer::Login);
    StopHeartbeat();
    StopTimer(DialTimer::Connect);
    // A connect attempt under way is given up: there is nothing to quit on it. An open
    // connection stays for the quit request.
    if (m_connecting) {
        m_connecting = false;
        m_transport.Close();
    }
    m_host.ExpectVoiceExit();
    if (m_line) m_line->Logout();
    if (m_host.WaitVoiceExit(kVoiceExitWaitSeconds)) {
        CQvLogger::Info("[CNginxCommModule] NginxComm等到CAAS正常退出");
    } else {
        CQvLogger::Info("[CNginxCommModule] NginxComm等到CAAS超时退出,请注意");
    }
    // The voice line reports a call cut by the logout before it reports the logout itself,
    // so that report is queued by now. The quit timer starts behind it: the server hears
    // of the call's end before the quit request.
    m_host.Defer([this] {
        if (GetState() == LoggingOut) StartTimer(DialTimer::Quit, kQuitIntervalSeconds);
    });
    PublishStatus();
}

void DialSession::ClearAccount() {
    m_callid.clear();
    m_callsecret.clear();
    m_companyId.clear();
    m_id6d.clear();
    m_imsAccount.clear();
    m_pwd.clear();
    m_loginUuid.clear();
}

void DialSession::ResetSession() {
    // Reports still held belong to the session that ends here: they can no longer go out,
    // but for the ends of sessions the server was told had started.
    for (const SentReport& sent : m_unacked) {  // an end the server may not have: kept like one held
        if (sent.held.end) KeepUnreportedEnd(sent.held.report);
    }
    m_unacked.clear();
    for (const HeldReport& held : m_heldReports) {
        if (held.end && KeepUnreportedEnd(held.report)) continue;
        CQvLogger::Error("[CNginxCommModule] 会话报告未能发送, 已丢弃, sessionid = " + PeerText(held.report.sessionId));
    }
    m_heldReports.clear();
    m_callIn.reset();
    ClearAccount();
    m_transport.Close();
    m_connecting = false;
    m_connected = false;
    m_loginAnswered = false;
    m_relink = false;
    m_firstDomain = 0;
    m_loginReq = nullptr;
    m_quitReq = nullptr;
    m_heartbeatReqs.clear();
    m_loginPending = false;
    m_httpCause.clear();
    m_httpCauseRepeats = 0;
    m_httpFailures = 0;
    SetState(Idle);
    ReleaseParkedLogins();
}

// ---------------------------------------------------------------------------------------
// HTTP account login

namespace {
using LoginDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;
}

void DialSession::LoginHttp() {
    const std::string& url = m_settings.loginUrl;
    CHttpParamMaker maker;
    maker.AddParam("callid", m_callid);
    maker.AddParam("callsecret", m_callsecret);
    std::string body = maker.GetParamString();

    std::string answer;
    std::string cause;
    int rc = m_host.HttpPost(url, body, answer, cause);
    // The call id is logged; the call secret never is, nor a password in the URL (which the
    // HTTP client refuses anyway, HttpUrl.h).
    CQvLogger::Info("[CNginxCommModule] " + m_callid + "登录" + WithoutUserInfo(url) + "的Post返回值" +
                    std::to_string(rc));
    NoteLoginHttpOutcome(rc, cause);
    if (rc != 0) {  // the timer brings the next attempt
        NoteError("the login service failed: " +
                  (cause.empty() ? DuRezoviz::CHttpClient::ResultWords(rc) : cause) + " (HTTP result " +
                  std::to_string(rc) + ")");
        return;
    }

    {
        LoginDocument doc(&m_jsonAllocator);
        ParsePeerJson(doc, answer);
        if (doc.HasParseError()) {
            NoteError("the login service's answer is not JSON");
            CQvLogger::Error("[CNginxCommModule] 解析登录Nginx返回json串失败, 返回json串为 : \r\n" +
                             PeerText(MaskSecrets(answer, m_callsecret)));
        } else {
            const JsonValue& root = doc;
            std::string status;
            if (StringMember(root, "status", &status)) {
                if (status == "success") {
                    ParseLoginSuccess(root);
                } else if (status == "error") {
                    ParseLoginError(root);
                }
            } else {
                CQvLogger::Error("[CNginxCommModule] 登录响应json串无status");
            }
        }
    }  // the document lets go of the pool before it is cleared
    m_jsonAllocator.Clear();
}

// The cause of a failed attempt at Error level, in words, when it differs from the one
// before (the attempts repeat every few seconds while the service is away: one line per
// cause, with the count of the one it replaces); the recovery once, with the count.
void DialSession::NoteLoginHttpOutcome(int rc, const std::string& cause) {
    if (rc == 0) {
        if (m_httpFailures > 0)
            CQvLogger::Info("[CNginxCommModule] 登录服务请求恢复, 此前连续失败" + std::to_string(m_httpFailures) +
                            "次, 最后原因: " + PeerText(m_httpCause));
        m_httpCause.clear();
        m_httpCauseRepeats = 0;
        m_httpFailures = 0;
        return;
    }
    ++m_httpFailures;
    std::string words = cause.empty() ? DuRezoviz::CHttpClient::ResultWords(rc) : cause;
    words += " (" + std::to_string(rc) + ")";
    if (words == m_httpCause) {
        ++m_httpCauseRepeats;
        return;
    }
    std::string line = "[CNginxCommModule] " + m_callid + "登录服务请求失败: " + PeerText(words);
    if (m_httpCauseRepeats > 1)
        line += "; 此前原因(" + PeerText(m_httpCause) + ")连续" + std::to_string(m_httpCauseRepeats) + "次";
    CQvLogger::Error(line);
    m_httpCause = words;
    m_httpCauseRepeats = 1;
}

void DialSession::ParseLoginSuccess(const JsonValue& doc) {
    const JsonValue* data = Member(doc, "data");
    if (!data || !data->IsObject()) {
        CQvLogger::Error("[CNginxCommModule] 登录成功响应json串无data");
        return;
    }
    Account account;
    const struct {
        const char* name;
        std::string* out;
    } fields[] = {
        {"company_id", &account.companyId}, {"id6d", &account.id6d}, {"ims", &account.ims},
        {"pwd", &account.pwd},              {"display", &account.display},
    };
    for (const auto& f : fields) {
        if (!StringMember(*data, f.name, f.out)) {
            // An account with a hole in it would log in half-way: count it as a failed
            // attempt and let the timer try again.
            CQvLogger::Error(std::string("[CNginxCommModule] 登录成功响应json串data无字符串字段 ") + f.name);
            NoteError(std::string("the login service's account lacks the text field ") + f.name);
            return;
        }
    }
    account.uuid = GenerateUUID();
    OnLoginSuccess(account);
}

void DialSession::ParseLoginError(const JsonValue& doc) {
    int32_t code = -1;
    IntMember(doc, "code", &code);
    std::string msg;
    StringMember(doc, "msg", &msg);
    CQvLogger::Info("[CNginxCommModule] 登录响应失败, code = " + std::to_string(code) + " msg = " + PeerText(msg));
    NoteError("the login service refused the login: code " + std::to_string(code) + ", " + PeerText(msg));
    OnLoginError();
}

// ---------------------------------------------------------------------------------------
// The dial server connection

void DialSession::StartConnectTimer() {
    if (TimerRunning(DialTimer::Connect)) return;
    StopHeartbeat();
    StartTimer(DialTimer::Connect, m_settings.connectInterval);
}

void DialSession::StopHeartbeat() {
    m_heartbeatReqs.clear();
    StopTimer(DialTimer::Heartbeat);
}

void DialSession::Send(const DialPacketPtr& packet) { m_transport.Send(packet); }

bool DialSession::SendRequest(const DialPacketPtr& packet) {
    int rc = packet->Build(&m_packetAllocator);
    if (rc == 0) Send(packet);
    m_packetAllocator.Clear();
    if (rc != 0) {
        CQvLogger::Error("[CNginxCommModule] 请求包构建失败, 未发送, 错误值 = " + std::to_string(rc));
        return false;
    }
    return true;
}

void DialSession::OnConnectTimer() {
    if (!m_connected) {
        if (m_connecting) return;  // the attempt under way goes on
        m_loginReq = nullptr;
        m_connecting = true;
        m_transport.Connect(m_firstDomain);  // last: the outcome may come from inside the call
    } else if (m_loginReq) {
        if (m_loginResends >= kMaxLoginResends) {
            // A server that takes the connection but never answers the login would hold
            // the agent here for ever: give the connection up and connect again, beginning
            // with the domain after this one.
            CQvLogger::Error("[CNginxCommModule] login请求重发" + std::to_string(kMaxLoginResends) +
                             "次仍未收到响应, 关闭连接并重新连接");
            NoteError("the dial server did not answer the login request; connecting again");
            m_transport.Close();
            m_connected = false;
            m_loginReq = nullptr;
            m_connecting = true;
            m_firstDomain = m_connectedDomain + 1;
            m_transport.Connect(m_firstDomain);  // last: the outcome may come from inside the call
            return;
        }
        // Not answered yet: the same request again, with the same PacketID.
        ++m_loginResends;
        Send(m_loginReq);
        CQvLogger::Info("[CNginxCommModule] 发送login请求包");
    }
}

void DialSession::OnConnected(size_t domain) {
    if (!m_connecting) return;  // given up meanwhile
    m_connecting = false;
    m_connected = true;
    m_connectedDomain = domain;
    NewConnection();
    PublishStatus();
    std::string state = SnapshotLine().state == LineState::LINE_IDLE ? "0" : "1";
    m_loginReq = new CQvDialPacketLoginReq(m_loginUuid, m_id6d, m_companyId, state, m_relink);
    SendRequest(m_loginReq);
    CQvLogger::Info("[CNginxCommModule] 发送login请求");
}

void DialSession::NewConnection() {
    m_loginAnswered = false;
    m_loginResends = 0;
    m_tlossIds.clear();
    m_lastTloss = CQvTime();
}

void DialSession::OnConnectFailed() {
    // The connect timer's next expiry tries again.
    m_connecting = false;
    NoteError("no configured dial server domain took the connection");
    PublishStatus();
}

void DialSession::OnHeartbeatTimer() {
    if (m_heartbeatReqs.size() > kMaxOutstandingHeartbeats) {
        CQvLogger::Info("[CNginxCommModule] 连续 " + std::to_string(kMaxOutstandingHeartbeats) +
                        " 未收到心跳响应, 启动重连流程");
        NoteError("the dial server stopped answering heartbeats; connecting again");
        m_transport.Close();
        m_connected = false;
        m_loginAnswered = false;
        StopHeartbeat();
        StartConnectTimer();
    } else if (m_connected) {
        DialPacketPtr heartbeat(new CQvDialPacketHeartbeat(m_loginUuid));
        heartbeat->Encode();
        m_heartbeatReqs[heartbeat->GetPacketId()] = heartbeat;
        Send(heartbeat);
    }
}

void DialSession::OnQuitTimer() {
    if (m_quitReq) {
        CQvLogger::Info("[CNginxCommModule] 超时未收到quit响应包,直接退出");
        StopTimer(DialTimer::Quit);
        ResetSession();
    } else if (m_connected) {
        CQvLogger::Info("[CNginxCommModule] 发送quit主动退出请求, id6d = " + m_id6d + " companyid = " + m_companyId);
        m_quitReq = new CQvDialPacketQuitReq(m_loginUuid, m_id6d, m_companyId);
        SendRequest(m_quitReq);
    } else {
        StopTimer(DialTimer::Quit);
        ResetSession();
    }
}

bool DialSession::OnPacket(const DialPacketPtr& packet) {
    // Any packet from the server answers every outstanding heartbeat.
    m_heartbeatReqs.clear();
    if (TimerRunning(DialTimer::Heartbeat)) m_timers.Restart(DialTimer::Heartbeat);
    {
        const CQvTime now = m_timers.Now();
        CQvLockGuard guard(m_stateMutex);
        m_status.lastAnswer = now;
    }
    if (!packet) return false;
    int32_t state = GetState();
    return state == LoggedIn || (state == LoggingOut && packet->GetDirection() == DialWire::kDirectionResponse);
}

void DialSession::OnClosed() {
    if (m_connected) NoteError("the connection to the dial server closed");
    m_connected = false;
    m_loginAnswered = false;
    // The login request belonged to the connection that just ended. Its answer may still
    // be queued behind this close (read in the same poll); matched now, it would stop the
    // connect timer and start heartbeats on no connection, and the client would never
    // reconnect.
    m_loginReq = nullptr;
    StopHeartbeat();
    if (GetState() == LoggedIn) StartConnectTimer();
    PublishStatus();
}

namespace {
// A response belongs to a request when both 36-byte identifiers are equal.
bool Answers(const CQvDialPacketBase& response, const CQvDialPacketBase& request) {
    return response.GetPacketId() == request.GetPacketId() && response.GetLoginUuid() == request.GetLoginUuid();
}
}  // namespace

bool DialSession::ForgetAcknowledged(const std::string& packetId) {
    for (auto it = m_unacked.begin(); it != m_unacked.end(); ++it) {
        if (it->packetId != packetId) continue;
        m_unacked.erase(it);
        return true;
    }
    return false;
}

void DialSession::OnLoginAnswer() {
    CQvLogger::Info("[CNginxCommModule] 收到login响应");
    m_relink = true;
    m_loginAnswered = true;
    m_loginReq = nullptr;
    StopTimer(DialTimer::Connect);
    StartTimer(DialTimer::Heartbeat, m_settings.heartbeatInterval);
    // The server takes reports now: first the ends of sessions left open by an earlier run
    // or login session, then those held while it could not, in order.
    SendLeftoverEnds();
    // Reports sent on an earlier connection and never acknowledged go first: they may have
    // died with it (a network change, a server restart).
    if (!m_unacked.empty()) {
        CQvLogger::Warn("[CNginxCommModule] " + std::to_string(m_unacked.size()) +
                        "条会话报告未获服务器确认, 重新发送");
        for (auto it = m_unacked.rbegin(); it != m_unacked.rend(); ++it) m_heldReports.push_front(it->held);
        m_unacked.clear();
    }
    while (!m_heldReports.empty()) {
        HeldReport held = std::move(m_heldReports.front());
        m_heldReports.pop_front();
        SendSessionReport(held.end, held.report);
    }
    // An incoming call not acknowledged on the last connection, if it still rings here.
    if (m_callIn) {
        const LineSnapshot line = SnapshotLine();
        if (line.state == LineState::LINE_IN && line.peer == m_callIn->caller) {
            SendCallIn();
        } else {
            m_callIn.reset();
        }
    }
}

void DialSession::MaybeSendTloss(const CQvDialPacketBase& packet) {
    const std::string id = packet.GetPacketId();
    if (packet.GetDirection() == DialWire::kDirectionResponse) {
        for (const std::string& ours : m_tlossIds) {
            if (ours == id) return;  // the answer to our own tloss is not answered again
        }
    }
    const CQvTime now = m_timers.Now();
    const int interval = m_settings.heartbeatInterval > 0 ? m_settings.heartbeatInterval : 1;
    if (!m_tlossIds.empty() && now - m_lastTloss < CQvTime::seconds(interval)) {
        CQvLogger::Warn("[CNginxCommModule] 收到状态为no的包, 本心跳周期内已发送tloss, 不再发送, PacketID = " +
                        PeerText(id));
        return;
    }
    DialPacketPtr tloss(new CQvDialPacketTloss(m_loginUuid));
    tloss->Encode();
    Send(tloss);
    m_tlossIds.push_back(tloss->GetPacketId());
    if (m_tlossIds.size() > kMaxTlossIds) m_tlossIds.pop_front();
    m_lastTloss = now;
}

void DialSession::OnPacketArrival(const DialPacketPtr& packet) {
    if (!packet) return;
    const uint16_t direction = packet->GetDirection();
    // Handled later than it was read: a logout read in the same pass may have changed the
    // state since. What arrival would drop now is dropped now.
    const int32_t state = GetState();
    if (state == Idle || (state == LoggingOut && direction != DialWire::kDirectionResponse)) return;
    OnArrival(packet, direction);
    PublishStatus();
}

void DialSession::OnArrival(const DialPacketPtr& packet, uint16_t direction) {
    if (packet->GetStatus() == "no" && m_connected) MaybeSendTloss(*packet);
    if (direction == DialWire::kDirectionRequest) {
        OnServerRequest(packet);
    } else if (direction == DialWire::kDirectionResponse) {
        if (m_loginReq && Answers(*packet, *m_loginReq)) {
            OnLoginAnswer();
        } else if (m_callIn && !m_callIn->packetId.empty() && packet->GetPacketId() == m_callIn->packetId) {
            m_callIn.reset();  // the server has it
        } else if (ForgetAcknowledged(packet->GetPacketId())) {
        } else if (m_quitReq && Answers(*packet, *m_quitReq)) {
            CQvLogger::Info("[CNginxCommModule] 收到quit主动退出响应");
            StopTimer(DialTimer::Quit);
            ResetSession();
        }
        // Anything else (heartbeat and report answers) is not awaited.
    }
}
