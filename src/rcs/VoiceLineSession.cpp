// VoiceLineSession: the voice account (login, its retries, status reports, logout), the
// line and its calls (callout, incoming call, answer, hang-up, end), DTMF and the
// call-length limit.
#include "rcs/VoiceLineSession.h"

#include <cmath>
#include <utility>

#include "caas/caas.h"
#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"
#include "framework/CodeText.h"

using namespace DuRezoviz;

VoiceLineSession::VoiceLineSession(const VoiceLineSettings& settings, IVoiceSdk& sdk, IVoiceTimers& timers,
                                   std::function<std::string()> newSessionId)
    : m_settings(settings), m_sdk(sdk), m_timers(timers), m_newSessionId(std::move(newSessionId)) {}

// ---------------------------------------------------------------------------------------
// Line getters (any thread)

LineState VoiceLineSession::GetLineState() const {
    CQvLockGuard guard(m_lineMutex);
    return m_lineState;
}

LineSnapshot VoiceLineSession::GetLineSnapshot() const {
    CQvLockGuard guard(m_lineMutex);
    return LineSnapshot{m_lineState, m_display, m_peerNumber};
}

std::string VoiceLineSession::GetPeerNumber() const {
    CQvLockGuard guard(m_lineMutex);
    return m_peerNumber;
}

std::string VoiceLineSession::GetDisplay() const {
    CQvLockGuard guard(m_lineMutex);
    return m_display;
}

LineStatus VoiceLineSession::GetLineStatus() const {
    CQvLockGuard guard(m_lineMutex);
    return LineStatus{m_lineState, m_display, m_peerNumber, m_statusCallId, m_statusSessionId, m_statusConnectedAt};
}

void VoiceLineSession::PublishCall(CQvTime connectedAt) {
    CQvLockGuard guard(m_lineMutex);
    m_statusCallId = m_callId;
    m_statusSessionId = m_reportCallId;
    m_statusConnectedAt = connectedAt;
}

void VoiceLineSession::SetLineFromAccount() {
    CQvLockGuard guard(m_lineMutex);
    if (m_lineState == LineState::LINE_IN || m_lineState == LineState::LINE_OUT) return;
    m_lineState = AccountLine();
}

// ---------------------------------------------------------------------------------------
// Timers

void VoiceLineSession::StartTimer(VoiceTimer timer, CQvTime interval) {
    if (m_timerRunning.Start(timer)) m_timers.Start(timer, interval);
}

void VoiceLineSession::StopTimer(VoiceTimer timer) {
    if (m_timerRunning.Stop(timer)) m_timers.Stop(timer);
}

void VoiceLineSession::OnTimer(VoiceTimer timer) {
    // An expiry already on its way when the timer was stopped is not acted on.
    if (!TimerRunning(timer)) return;
    switch (timer) {
    case VoiceTimer::Login:
        OnLoginTimer();
        break;
    case VoiceTimer::Account:
        // The balance is used up: hang up; the end is reported by the termed notification.
        OnCallOff(GetPeerNumber());
        break;
    case VoiceTimer::Dtmf:
        OnDtmfTimer();
        break;
    }
}

void VoiceLineSession::OnExit() {
    StopTimer(VoiceTimer::Login);
    StopTimer(VoiceTimer::Account);
    CancelDtmf();  // the digits not sent yet are dropped, not waited for
}

// ---------------------------------------------------------------------------------------
// Account

void VoiceLineSession::OnLogin(const std::string& account, const std::string& password, const std::string& display) {
    m_account = account;
    m_password = password;
    m_wantOnline = true;
    {
        CQvLockGuard guard(m_lineMutex);
        m_display = display;
    }
    StartLoginTimer();
}

bool VoiceLineSession::StartLoginTimer() {
    if (TimerRunning(VoiceTimer::Login)) return false;
    // A zero period would retry without pause.
    const int seconds = m_settings.loginInterval <= 0 ? 1 : m_settings.loginInterval;
    StartTimer(VoiceTimer::Login, CQvTime::seconds(seconds));
    return true;
}

void VoiceLineSession::OnLoginTimer() {
    if (m_sdk.UserLogin(m_account, m_password)) {
        CQvLogger::Info("[ZURIModule] call CAAS_UserLogin success");
        m_sdk.UserSetCurUser(m_account);
    } else {
        CQvLogger::Info("[ZURIModule] call CAAS_UserLogin failed");
    }
}

void VoiceLineSession::OnUserStatus(int32_t oldStatus, int32_t newStatus, int32_t reason,
                                    const std::string& serviceNumber, const std::string& reasonText) {
    CQvLogger::Info("[ZURIModule] 收到CAAS用户状态变化通知, iOldStatus = " + std::to_string(oldStatus) +
                    ", iNewStatus = " + std::to_string(newStatus) + ", iReason = " + std::to_string(reason) +
                    ", 服务号码为[ " + PeerText(serviceNumber) + " ]");
    if (reason != CAAS_REASON_OK || newStatus == CAAS_STATUS_NET_LOST) {
        const std::string words = "status " + CodeWords(CodeKind::AccountStatus, newStatus) + ", reason " +
                                  CodeWords(CodeKind::AccountReason, reason);
        m_failureLog.Failed("account", words + "|" + reasonText,
                            "[ZURIModule] CAAS账号不在线: " + words +
                                (reasonText.empty() ? std::string() : ": " + PeerText(reasonText)));
    } else if (newStatus == CAAS_STATUS_ONLINE) {
        m_failureLog.Recovered("account");
    }
    // A status report alone never frees or invalidates a line that a call holds: the
    // call keeps it until its end (termed, or ended here below), and the line then
    // becomes what the account status says. Otherwise the line would read idle (or
    // invalid) for a moment while the call is still up, and a callout seen then would
    // overwrite the call or be dropped.
    m_online = newStatus == CAAS_STATUS_ONLINE && reason == CAAS_REASON_OK;
    if (oldStatus == CAAS_STATUS_LOGGING_OUT && newStatus == CAAS_STATUS_OFFLINE) {
        // The end of a requested logout. A call still up ends with it and is reported as
        // ended: its own termed notice would come too late to match. Its end report goes
        // to the sink before the wake below, after which the dial module sends its quit
        // request. (The engines report 1 -> 4 first; that report leaves the call on the
        // line, see above.)
        FinishCall();
        StopTimer(VoiceTimer::Account);
        SetLineFromAccount();
        if (m_sink) m_sink->NotifyRCSExit();
    } else if (m_online) {
        SetLineFromAccount();
        StopTimer(VoiceTimer::Login);
        if (m_sink) m_sink->PostRCSConnectSuccess();
    } else {
        if (newStatus == CAAS_STATUS_NET_LOST) {
            // The network is lost and the current call with it. Its end is reported now,
            // or the dial server would keep that session open for ever.
            FinishCall();
            StopTimer(VoiceTimer::Account);
        }
        SetLineFromAccount();
    }
    // Not online while the agent is logged in (a lost link, a refused re-registration,
    // an expired registration...): the engine may give up, so the login timer tries
    // until the account is online again. After our own Logout nothing is retried.
    if (!m_online && m_wantOnline && StartLoginTimer()) {
        const int interval = m_settings.loginInterval;
        CQvLogger::Info("[ZURIModule] CAAS账号不在线, 启动定时器重新登录, 间隔" +
                        std::to_string(interval <= 0 ? 1 : interval) + "秒");
    }
}

void VoiceLineSession::OnLogout() {
    m_wantOnline = false;
    StopTimer(VoiceTimer::Login);
    CancelDtmf();
    m_sdk.UserLogout();
    m_account.clear();
    m_password.clear();
    {
        // A call still up keeps the display for its end report; FinishCall clears it then.
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_IN && m_lineState != LineState::LINE_OUT) m_display.clear();
    }
    StopTimer(VoiceTimer::Account);
    // The line state follows the status notification that the logout brings.
}

// ---------------------------------------------------------------------------------------
// Calls

void VoiceLineSession::ResetCall() {
    {
        CQvLockGuard guard(m_lineMutex);
        m_peerNumber.clear();
        m_statusCallId = 0;
        m_statusSessionId.clear();
        m_statusConnectedAt = CQvTime();
    }
    m_reportCallId.clear();
    m_price = 1.0;
    m_money = 0.0;
    m_callId = 0;
}

void VoiceLineSession::OnCallout(const std::string& /*caller*/, const std::string& callee, double price,
                                 double money) {
    std::string display;
    bool refused = false;
    LineSnapshot held;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_IDLE) {
            refused = true;
            held = LineSnapshot{m_lineState, m_display, m_peerNumber};
        } else {
            m_lineState = LineState::LINE_OUT;
            m_peerNumber = callee;
            display = m_display;
        }
    }
    if (refused) {
        // This thread alone decides whether a call can be placed: the dial module saw the
        // line free, but a call took it (or the account went offline) since. The server
        // hears of the line as it is, as when the dial module sees it taken.
        if (m_sink) m_sink->PostCallConflict(held);
        return;
    }
    m_price = price;
    m_money = money;
    m_callId = m_sdk.CallAudio(callee);
    PublishCall(CQvTime());
    CQvLogger::Info("[ZURIModule] " + PeerText(display) + "呼出" + PeerText(callee) + " CallID = " +
                    std::to_string(m_callId));
    // 0 is no call at all (the SDK is not running): no notification will ever end it, so
    // end it here rather than hold the line for good.
    if (m_callId == 0) FinishCall();
}

void VoiceLineSession::OnAlerting(uint32_t callId) {
    CQvLogger::Info("[ZURIModule] 外呼振铃 CallID = " + std::to_string(callId));
    if (callId != m_callId) return;
    std::string caller, callee;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_OUT) return;  // ringing of incoming calls is not reported
        caller = m_display;
        callee = m_peerNumber;
    }
    if (m_sink) m_sink->PostAlerting(m_callId, caller, callee);
}

void VoiceLineSession::OnCallConnected(uint32_t callId) {
    CQvLogger::Info("[ZURIModule] 呼叫连接建立 CallID = " + std::to_string(callId));
    if (callId != m_callId) return;
    const CQvTime time = m_timers.Now();
    const LineSnapshot line = GetLineSnapshot();
    const std::string& display = line.display;
    const std::string& peer = line.peer;
    const std::string id = std::to_string(m_callId);
    if (line.state == LineState::LINE_OUT) {
        StartAccountTimer();
        m_reportCallId = m_newSessionId();
        PublishCall(time);
        m_sdk.CallSetSessionId(m_callId, m_reportCallId);
        CQvLogger::Info("[ZURIModule] " + PeerText(display) + "外呼" + PeerText(peer) + "通话开始, CallID = " + id +
                        " ReportCallID = " + m_reportCallId);
        if (m_sink) m_sink->PostSessionStart(time, m_reportCallId, display, peer, "out");
    } else if (line.state == LineState::LINE_IN) {
        StartAccountTimer();
        m_reportCallId = m_newSessionId();
        PublishCall(time);
        m_sdk.CallSetSessionId(m_callId, m_reportCallId);
        CQvLogger::Info("[ZURIModule] " + PeerText(peer) + "呼入" + PeerText(display) + "通话开始, CallID = " + id +
                        " ReportCallID = " + m_reportCallId);
        if (m_sink) m_sink->PostSessionStart(time, m_reportCallId, peer, display, "in");
    } else {
        CQvLogger::Error("[ZURIModule] 线路空闲时收到了电话接通通知");
    }
}

void VoiceLineSession::OnCallIn(uint32_t callId, const std::string& farNumber) {
    bool taken = false;
    std::string display;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState == LineState::LINE_IDLE) {
            m_lineState = LineState::LINE_IN;
            m_peerNumber = farNumber;
            taken = true;
        }
        display = m_display;
    }
    if (taken) {
        m_callId = callId;
        PublishCall(CQvTime());
        if (m_sink) m_sink->PostCallIn(farNumber, display);
        CQvLogger::Info("[ZURIModule] 收到" + PeerText(farNumber) + "呼入" + PeerText(display) + "请求 CallID = " +
                        std::to_string(m_callId));
    } else {
        // The line was taken after the invitation was let through: refuse it.
        m_sdk.CallTerm(callId);
        CQvLogger::Info("[ZURIModule] 因线路不处于空闲状态，主动拒绝" + PeerText(farNumber) + "呼入" + PeerText(display));
    }
}

void VoiceLineSession::OnCallInAccept(const std::string& caller, double price, double money) {
    std::string display, peer;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_IN || caller != m_peerNumber) return;
        display = m_display;
        peer = m_peerNumber;
    }
    m_price = price;
    m_money = money;
    m_sdk.CallAudioAccept(m_callId);
    CQvLogger::Info("[ZURIModule] 接通" + PeerText(peer) + "呼入" + PeerText(display) + " CallID = " +
                    std::to_string(m_callId));
}

void VoiceLineSession::OnCallOff(const std::string& number) {
    // The end of the call arrives as a termed notification; digits still waiting for
    // this call are not sent.
    if (number == GetPeerNumber()) {
        CancelDtmf();
        m_sdk.CallTerm(m_callId);
    }
}

void VoiceLineSession::OnCallOver(uint32_t callId) {
    if (callId != m_callId) return;
    FinishCall();
}

// The current call is over: hand the line over to the account status (idle when online,
// invalid otherwise), forget the call, then report its end by the line state it had. The
// line is free before the end leaves: a dial server that answers the end at once with the
// next callout finds it idle, not busy with the call that just ended.
void VoiceLineSession::FinishCall() {
    const CQvTime time = m_timers.Now();
    const LineSnapshot line = GetLineSnapshot();
    const std::string& display = line.display;
    const std::string& peer = line.peer;
    const std::string id = std::to_string(m_callId);
    const std::string session = m_reportCallId;
    CancelDtmf();
    ResetCall();
    {
        CQvLockGuard guard(m_lineMutex);
        m_lineState = AccountLine();
        if (!m_wantOnline) m_display.clear();  // logged out during the call
    }
    if (line.state == LineState::LINE_IN) {
        CQvLogger::Info("[ZURIModule] " + PeerText(peer) + " 呼入" + PeerText(display) + "通话结束, CallID = " + id +
                        " ReportCallID = " + session);
        if (m_sink) m_sink->PostSessionEnd(time, session, peer, display, "in");
        StopTimer(VoiceTimer::Account);
    } else if (line.state == LineState::LINE_OUT) {
        CQvLogger::Info("[ZURIModule] " + PeerText(display) + " 外呼" + PeerText(peer) + "通话结束, CallID = " + id +
                        " ReportCallID = " + session);
        if (m_sink) m_sink->PostSessionEnd(time, session, display, peer, "out");
        StopTimer(VoiceTimer::Account);
    }
}

// ---------------------------------------------------------------------------------------
// DTMF

void VoiceLineSession::OnSendDtmf(const std::string& sessionId, const std::string& number) {
    if (sessionId != m_reportCallId) return;
    if (number.size() > kMaxDtmfDigits) {
        CQvLogger::Error("[ZURIModule] 会话 CALLID = " + std::to_string(m_callId) + " ReportCallID = " + sessionId +
                         " 中拨打数字键盘号码过长, 共" + std::to_string(number.size()) + "位, 超过" +
                         std::to_string(kMaxDtmfDigits) + "位, 不予发送");
        return;
    }
    if (m_dtmfPending.size() + number.size() > kMaxPendingDtmfDigits) {
        CQvLogger::Error("[ZURIModule] 会话 CALLID = " + std::to_string(m_callId) + " ReportCallID = " + sessionId +
                         " 待发送的数字键盘已有" + std::to_string(m_dtmfPending.size()) + "位, 本次" +
                         std::to_string(number.size()) + "位不予发送");
        return;
    }
    CQvLogger::Info("[ZURIModule] 会话 CALLID = " + std::to_string(m_callId) + " ReportCallID = " + sessionId +
                    " 中拨打数字键盘 number = " + PeerText(number));
    // The digits go out one per timer expiry, 200 ms apart, never by sleeping on the
    // driving thread: a hang-up, a logout or the exit that comes meanwhile runs at once and
    // drops the rest. A string that comes while another is still going out follows it.
    m_dtmfPending += number;
    if (TimerRunning(VoiceTimer::Dtmf)) return;
    SendNextDtmfDigit();
    StartTimer(VoiceTimer::Dtmf, CQvTime::milliSeconds(kDtmfPauseMs));
}

void VoiceLineSession::SendNextDtmfDigit() {
    if (m_dtmfPending.empty()) return;
    const char c = m_dtmfPending[0];
    m_dtmfPending.erase(0, 1);
    m_sdk.CallSendDtmf(m_callId, static_cast<uint8_t>(c - CAAS_DTMF_CODE_BASE));
}

void VoiceLineSession::OnDtmfTimer() {
    // The pause after the last digit has passed: the timer ends with it.
    if (m_dtmfPending.empty()) {
        CancelDtmf();
        return;
    }
    SendNextDtmfDigit();
}

void VoiceLineSession::CancelDtmf() {
    m_dtmfPending.clear();
    StopTimer(VoiceTimer::Dtmf);
}

// ---------------------------------------------------------------------------------------
// Call-length limit

int32_t VoiceLineSession::CallLimitMinutes(double money, double price) {
    if (!std::isfinite(price) || !(price > 0.0)) return kUnpricedCallMinutes;
    double paid = money / price;
    if (std::isnan(paid) || paid <= 0.0) return 1;  // no balance: only the minute begun
    if (paid >= static_cast<double>(kMaxCallMinutes)) return kMaxCallMinutes;
    // Amounts are decimal; a quotient such as 0.3 / 0.1 comes out a hair below the whole
    // number it stands for and must not lose that minute to truncation.
    const double whole = std::nearbyint(paid);
    if (std::fabs(paid - whole) <= 1e-9 * whole) paid = whole;
    const int32_t minutes = static_cast<int32_t>(std::trunc(paid)) + 1;
    return minutes > kMaxCallMinutes ? kMaxCallMinutes : minutes;
}

void VoiceLineSession::StartAccountTimer() {
    if (TimerRunning(VoiceTimer::Account)) return;
    const int64_t minutes = CallLimitMinutes(m_money, m_price);
    StartTimer(VoiceTimer::Account, CQvTime::microSeconds(minutes * m_minuteLength.load()));
}
