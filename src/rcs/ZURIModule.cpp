#include "rcs/ZURIModule.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "caas/caas.h"
#include "config/DCConfig.h"
#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"
#include "durezoviz/Util.h"
#include "rcs/Tasks.h"
#include "rcs/Timers.h"

using namespace DuRezoviz;
using namespace ns_rcstask;

namespace {

// The SDK delivers notifications on its own threads, possibly while the module is being
// destroyed or after that. Handlers therefore reach the module only through s_live under
// this lock. Initialize sets s_live once the thread runs and the module's destructor
// clears it under the same lock: a handler either finishes with a live, started module or
// finds none and drops the notification.
CQvThreadMutex& NtyMutex() {
    static CQvThreadMutex m;
    return m;
}
ZURIModule* s_live GUARDED_BY(NtyMutex()) = nullptr;

template <class F>
void WithLiveModule(F f) {
    CQvLockGuard guard(NtyMutex());
    if (s_live) f(*s_live);
}

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

void InitCaasSdk() {
    std::string dir;
    GetExeDirPath(dir);
    InitCaasSdk(dir + "hwconfig");
}

void InitCaasSdk(const std::string& configDir) {
    CAAS_SysInit(configDir.c_str(), "log.txt", "V1.2.1.77-02230000");
    CAAS_DbSQLiteSetup();
    CAAS_UserInit();
    CAAS_CallHmeAudioSetup();
    CAAS_CallInit();
    CAAS_CallLogCfgSetInt(0, 1);
    CAAS_SysLoadTls(&CAAS_SvnTlsHelper);
    CAAS_NtyRecvReg(&ZURIModule::OnNtyUserStatusChanged, CAAS_NTY_USER_STATUS_CHANGED);
    CAAS_NtyRecvReg(&ZURIModule::OnNtyCallInvitation, CAAS_NTY_CALL_INVITATION);
    CAAS_NtyRecvReg(&ZURIModule::OnNtyCallStatusChanged, CAAS_NTY_CALL_STATUS_CHANGED);
    CAAS_NtyRecvReg(&ZURIModule::OnNtyCallAlerting, CAAS_NTY_CALL_ALERTING);
    CAAS_NtyRecvReg(&ZURIModule::OnNtyCallConnected, CAAS_NTY_CALL_CONNECTED);
    CAAS_NtyRecvReg(&ZURIModule::OnNtyCallTermed, CAAS_NTY_CALL_TERMED);
}

// ---------------------------------------------------------------------------------------
// Life

ZURIModule::ZURIModule() : CQvTaskTimerThread("Thread", 1024) {}

ZURIModule::~ZURIModule() {
    {
        CQvLockGuard guard(NtyMutex());
        if (s_live == this) s_live = nullptr;
    }
    // The thread must not run a handler on a half-destroyed module; normally it has been
    // joined already and this returns at once.
    terminate();
    join();
}

bool ZURIModule::Initialize() {
    if (m_initialized) return true;
    try {
        CQvLogger::Info("Initialize RCS Module.");
        m_initialized = true;
        if (start(0) != 0) throw std::runtime_error("thread start failed");
        // Notifications reach the module from now on: the thread's wake-up handle is made
        // by start(), so no SDK thread may post before it.
        CQvLockGuard guard(NtyMutex());
        s_live = this;
        return true;
    } catch (...) {
        CQvLogger::Error("Initialize RCS Module Occur Exception");
        Uninitialize();
        return false;
    }
}

bool ZURIModule::Uninitialize() {
    if (!m_initialized) return true;
    m_initialized = false;
    try {
        CQvLogger::Info("Uninitialize RCS Module.");
        SmartPtr<CQvTask> exitTask(new ExitTask());
        set_exit_task(exitTask);
        terminate();
    } catch (...) {
        CQvLogger::Error("Uninitialize NginxComm RCS Occur Exception.");
    }
    return true;
}

int ns_rcstask::ExitTask::Execute() {
    // Runs on the module thread as its last work, while the module still exists.
    if (ZURIModule* m = Singleton<ZURIModule>::Peek()) {
        m->StopLoginTimer();
        m->StopAccountTimer();
        m->CancelDtmf();  // the digits not sent yet are dropped, not waited for
    }
    return 0;
}

void ZURILoginTimer::OnTimer() { Singleton<ZURIModule>::Instance()->OnLoginTimer(); }

void ZURIAccountTimer::OnTimer() { Singleton<ZURIModule>::Instance()->OnAccountTimer(); }

void ZURIDtmfTimer::OnTimer() { Singleton<ZURIModule>::Instance()->OnDtmfTimer(); }

// ---------------------------------------------------------------------------------------
// Posting operations and getters (any thread)

void ZURIModule::Post(CQvTask* task) {
    SmartPtr<CQvTask> holder(task);
    add_task(holder);
}

void ZURIModule::Login(const std::string& account, const std::string& password, const std::string& display) {
    Post(new LoginTask(account, password, display));
}

void ZURIModule::Logout() { Post(new LogoutTask()); }

void ZURIModule::Callout(const std::string& caller, const std::string& callee, double price, double money) {
    Post(new CalloutTask(caller, callee, price, money));
}

void ZURIModule::SendDtmf(const std::string& sessionId, const std::string& number) {
    Post(new SendDtmfTask(sessionId, number));
}

void ZURIModule::CallInAccept(const std::string& caller, double price, double money) {
    Post(new CallInAcceptTask(caller, price, money));
}

void ZURIModule::CallOff(const std::string& number) { Post(new CallOffTask(number)); }

LineState ZURIModule::GetLineState() {
    CQvLockGuard guard(m_lineMutex);
    return m_lineState;
}

std::string ZURIModule::GetPeerNumber() {
    CQvLockGuard guard(m_lineMutex);
    return m_peerNumber;
}

std::string ZURIModule::GetDisplay() {
    CQvLockGuard guard(m_lineMutex);
    return m_display;
}

void ZURIModule::SetLineFromAccount() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CQvLockGuard guard(m_lineMutex);
    if (m_lineState == LineState::LINE_IN || m_lineState == LineState::LINE_OUT) return;
    m_lineState = AccountLine();
}

// ---------------------------------------------------------------------------------------
// SDK notifications (SDK threads): read the fields, post a task, nothing else.

void ZURIModule::OnNtyUserStatusChanged(CAAS_XBUF buffer) {
    const int32_t oldStatus = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_OLD_STATUS, 0);
    const int32_t newStatus = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_NEW_STATUS, 0);
    const int32_t reason = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_REASON, 0);
    const int32_t extra = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_EXTRA, 0);
    const std::string serviceNumber = Str(CAAS_XBufGetFieldStr(buffer, CAAS_FIELD_SERVICE_NUMBER, ""));
    WithLiveModule([&](ZURIModule& m) {
        m.Post(new UserStatusChangedTask(oldStatus, newStatus, reason, extra, serviceNumber));
    });
}

void ZURIModule::OnNtyCallInvitation(CAAS_XBUF buffer) {
    const uint32_t callId = CAAS_XBufGetFieldUlong(buffer, CAAS_FIELD_CALL_ID, 0);
    const std::string farNumber = Str(CAAS_CallGetInfoStr(callId, CAAS_CALL_INFO_FAR_NUMBER));
    WithLiveModule([&](ZURIModule& m) {
        if (m.GetLineState() == LineState::LINE_IDLE) {
            // A line taken between this check and the task's run is rejected by OnCallIn.
            m.Post(new CallInTask(callId, farNumber));
            return;
        }
        // A busy line turns the invitation down at once. Left alone it would ring at the
        // far end until that party gives up: nobody here will ever answer it.
        if (callId == 0) return;
        CAAS_CallTerm(callId, CAAS_CAUSE_NONE);
        CQvLogger::Info("[ZURIModule] 因线路不处于空闲状态，主动拒绝" + PeerText(farNumber) + "呼入" + PeerText(m.GetDisplay()));
    });
}

void ZURIModule::OnNtyCallStatusChanged(CAAS_XBUF buffer) {
    // Read for completeness; a call status change has no effect here.
    (void)CAAS_XBufGetFieldUlong(buffer, CAAS_FIELD_CALL_ID, 0xFFFFFFFFu);
    (void)CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_CALL_STATE, 0);
    (void)CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_CALL_CAUSE, 0);
}

void ZURIModule::OnNtyCallAlerting(CAAS_XBUF buffer) {
    const uint32_t callId = CAAS_XBufGetFieldUlong(buffer, CAAS_FIELD_CALL_ID, 0xFFFFFFFFu);
    WithLiveModule([&](ZURIModule& m) { m.Post(new AlertingTask(callId)); });
}

void ZURIModule::OnNtyCallConnected(CAAS_XBUF buffer) {
    const uint32_t callId = CAAS_XBufGetFieldUlong(buffer, CAAS_FIELD_CALL_ID, 0xFFFFFFFFu);
    WithLiveModule([&](ZURIModule& m) { m.Post(new CallConnectedTask(callId)); });
}

void ZURIModule::OnNtyCallTermed(CAAS_XBUF buffer) {
    const uint32_t callId = CAAS_XBufGetFieldUlong(buffer, CAAS_FIELD_CALL_ID, 0xFFFFFFFFu);
    WithLiveModule([&](ZURIModule& m) { m.Post(new CallOverTask(callId)); });
}

// ---------------------------------------------------------------------------------------
// Dispatch (module thread)

bool ZURIModule::processTask(SmartPtr<CQvTaskEx> task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    if (!task) return false;
    switch (task->m_type) {
        case kLogin: OnLogin(task); break;
        case kLogout: OnLogout(task); break;
        case kUserStatusChanged: OnUserStatusChanged(task); break;
        case kCallout: OnCallout(task); break;
        case kCallConnected: OnCallConnected(task); break;
        case kCallIn: OnCallIn(task); break;
        case kCallInAccept: OnCallInAccept(task); break;
        case kCallOff: OnCallOff(task); break;
        case kCallOver: OnCallOver(task); break;
        case kAlerting: OnAlerting(task); break;
        case kSendDtmf: OnSendDtmf(task); break;
        default: break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Account (module thread)

void ZURIModule::OnLogin(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<LoginTask> t = smart_dynamic_cast<LoginTask>(task);
    if (!t) return;
    m_account = t->m_account;
    m_password = t->m_password;
    m_wantOnline = true;
    {
        CQvLockGuard guard(m_lineMutex);
        m_display = t->m_display;
    }
    StartLoginTimer(Singleton<CDCConfig>::Instance()->m_rcsLoginInterval);
}

bool ZURIModule::StartLoginTimer(int32_t seconds) {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    if (m_loginTimer) return false;
    if (seconds <= 0) seconds = 1;  // a zero period would retry without pause
    m_loginTimer = new ZURILoginTimer(CQvTime::seconds(seconds), true, CQvTime());
    create_timer(m_loginTimer);
    return true;
}

void ZURIModule::StopLoginTimer() {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    if (!m_loginTimer) return;
    destory_timer(m_loginTimer);
    m_loginTimer = nullptr;
}

void ZURIModule::OnLoginTimer() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_XBUF buffer = CAAS_XBufCreate("save password");
    CAAS_XBufAddFieldInt(buffer, CAAS_LOGIN_OPT_SAVE_PASSWORD, 1);
    CAAS_UserSetCfgValue(34, 2147483647, "3");
    if (CAAS_UserLogin(m_account.c_str(), 0, m_password.c_str(), 0, buffer) == CAAS_OK) {
        CQvLogger::Info("[ZURIModule] call CAAS_UserLogin success");
        CAAS_UserSetCurUser(m_account.c_str());
    } else {
        CQvLogger::Info("[ZURIModule] call CAAS_UserLogin failed");
    }
    CAAS_XBufDelete(buffer);
}

void ZURIModule::OnUserStatusChanged(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<UserStatusChangedTask> t = smart_dynamic_cast<UserStatusChangedTask>(task);
    if (!t) return;
    CQvLogger::Info("[ZURIModule] 收到CAAS用户状态变化通知, iOldStatus = " + std::to_string(t->m_oldStatus) +
                    ", iNewStatus = " + std::to_string(t->m_newStatus) + ", iReason = " +
                    std::to_string(t->m_reason) + ", 服务号码为[ " + PeerText(t->m_serviceNumber) + " ]");
    // A status report alone never frees or invalidates a line that a call holds: the
    // call keeps it until its end (termed, or ended here below), and the line then
    // becomes what the account status says. Otherwise the line would read idle (or
    // invalid) for a moment while the call is still up, and a callout seen then would
    // overwrite the call or be dropped.
    m_online = t->m_newStatus == CAAS_STATUS_ONLINE && t->m_reason == CAAS_REASON_OK;
    if (t->m_oldStatus == CAAS_STATUS_LOGGING_OUT && t->m_newStatus == CAAS_STATUS_OFFLINE) {
        // The end of a requested logout. A call still up ends with it and is reported as
        // ended: its own termed notice would come too late to match. Its end report is
        // queued on the dial thread before the wake below, after which the dial module
        // sends its quit request. (The engines report 1 -> 4 first; that report leaves
        // the call on the line, see above.)
        FinishCall();
        StopAccountTimer();
        SetLineFromAccount();
        if (IDialSink* sink = Sink()) sink->NotifyRCSExit();
    } else if (m_online) {
        SetLineFromAccount();
        StopLoginTimer();
        if (IDialSink* sink = Sink()) sink->PostRCSConnectSuccess();
    } else {
        if (t->m_newStatus == CAAS_STATUS_NET_LOST) {
            // The network is lost and the current call with it. Its end is reported now,
            // or the dial server would keep that session open for ever.
            FinishCall();
            StopAccountTimer();
        }
        SetLineFromAccount();
    }
    // Not online while the agent is logged in (a lost link, a refused re-registration,
    // an expired registration...): the engine may give up, so the login timer tries
    // until the account is online again. After our own Logout nothing is retried.
    const int32_t interval = Singleton<CDCConfig>::Instance()->m_rcsLoginInterval;
    if (!m_online && m_wantOnline && StartLoginTimer(interval)) {
        CQvLogger::Info("[ZURIModule] CAAS账号不在线, 启动定时器重新登录, 间隔" +
                        std::to_string(interval <= 0 ? 1 : interval) + "秒");
    }
}

void ZURIModule::OnLogout(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    if (!smart_dynamic_cast<LogoutTask>(task)) return;
    m_wantOnline = false;
    StopLoginTimer();
    CancelDtmf();
    CAAS_UserLogout(0);
    m_account.clear();
    m_password.clear();
    {
        // A call still up keeps the display for its end report; FinishCall clears it then.
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_IN && m_lineState != LineState::LINE_OUT) m_display.clear();
    }
    StopAccountTimer();
    // The line state follows the status notification that the logout brings.
}

// ---------------------------------------------------------------------------------------
// Calls (module thread)

void ZURIModule::ResetCall() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    {
        CQvLockGuard guard(m_lineMutex);
        m_peerNumber.clear();
    }
    m_reportCallId.clear();
    m_price = 1.0;
    m_money = 0.0;
    m_callId = 0;
}

void ZURIModule::OnCallout(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CalloutTask> t = smart_dynamic_cast<CalloutTask>(task);
    if (!t) return;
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
            m_peerNumber = t->m_callee;
            display = m_display;
        }
    }
    if (refused) {
        // This thread alone decides whether a call can be placed: the dial module saw the
        // line free, but a call took it (or the account went offline) since. The server
        // hears of the line as it is, as when the dial module sees it taken.
        if (IDialSink* sink = Sink()) sink->PostCallConflict(held);
        return;
    }
    m_price = t->m_price;
    m_money = t->m_money;
    // No SDK lock is ever taken under m_lineMutex: SDK threads take m_lineMutex while
    // delivering notifications.
    m_callId = CAAS_CallAudio(t->m_callee.c_str(), 0, 0);
    CQvLogger::Info("[ZURIModule] " + PeerText(display) + "呼出" + PeerText(t->m_callee) + " CallID = " + std::to_string(m_callId));
    // 0 is no call at all (the SDK is not running): no notification will ever end it, so
    // end it here rather than hold the line for good.
    if (m_callId == 0) FinishCall();
}

void ZURIModule::OnAlerting(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<AlertingTask> t = smart_dynamic_cast<AlertingTask>(task);
    if (!t) return;
    CQvLogger::Info("[ZURIModule] 外呼振铃 CallID = " + std::to_string(t->m_callId));
    if (t->m_callId != m_callId) return;
    std::string caller, callee;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_OUT) return;  // ringing of incoming calls is not reported
        caller = m_display;
        callee = m_peerNumber;
    }
    if (IDialSink* sink = Sink()) sink->PostAlerting(m_callId, caller, callee);
}

void ZURIModule::OnCallConnected(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CallConnectedTask> t = smart_dynamic_cast<CallConnectedTask>(task);
    if (!t) return;
    CQvLogger::Info("[ZURIModule] 呼叫连接建立 CallID = " + std::to_string(t->m_callId));
    if (t->m_callId != m_callId) return;
    const CQvTime time = CQvTime::now();
    const LineSnapshot line = GetLineSnapshot();
    const LineState state = line.state;
    const std::string& display = line.display;
    const std::string& peer = line.peer;
    const std::string callId = std::to_string(m_callId);
    if (state == LineState::LINE_OUT) {
        StartAccountTimer();
        m_reportCallId = GenerateUUID();
        CQvLogger::Info("[ZURIModule] " + PeerText(display) + "外呼" + PeerText(peer) + "通话开始, CallID = " + callId +
                        " ReportCallID = " + m_reportCallId);
        if (IDialSink* sink = Sink()) sink->PostSessionStart(time, m_reportCallId, display, peer, "out");
    } else if (state == LineState::LINE_IN) {
        StartAccountTimer();
        m_reportCallId = GenerateUUID();
        CQvLogger::Info("[ZURIModule] " + PeerText(peer) + "呼入" + PeerText(display) + "通话开始, CallID = " + callId +
                        " ReportCallID = " + m_reportCallId);
        if (IDialSink* sink = Sink()) sink->PostSessionStart(time, m_reportCallId, peer, display, "in");
    } else {
        CQvLogger::Error("[ZURIModule] 线路空闲时收到了电话接通通知");
    }
}

void ZURIModule::OnCallIn(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CallInTask> t = smart_dynamic_cast<CallInTask>(task);
    if (!t) return;
    bool taken = false;
    std::string display;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState == LineState::LINE_IDLE) {
            m_lineState = LineState::LINE_IN;
            m_peerNumber = t->m_farNumber;
            taken = true;
        }
        display = m_display;
    }
    if (taken) {
        m_callId = t->m_callId;
        if (IDialSink* sink = Sink()) sink->PostCallIn(t->m_farNumber, display);
        CQvLogger::Info("[ZURIModule] 收到" + PeerText(t->m_farNumber) + "呼入" + PeerText(display) + "请求 CallID = " +
                        std::to_string(m_callId));
    } else {
        // The line was taken after the invitation was let through: refuse it.
        CAAS_CallTerm(t->m_callId, CAAS_CAUSE_NONE);
        CQvLogger::Info("[ZURIModule] 因线路不处于空闲状态，主动拒绝" + PeerText(t->m_farNumber) + "呼入" + PeerText(display));
    }
}

void ZURIModule::OnCallInAccept(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CallInAcceptTask> t = smart_dynamic_cast<CallInAcceptTask>(task);
    if (!t) return;
    std::string display, peer;
    {
        CQvLockGuard guard(m_lineMutex);
        if (m_lineState != LineState::LINE_IN || t->m_caller != m_peerNumber) return;
        display = m_display;
        peer = m_peerNumber;
    }
    m_price = t->m_price;
    m_money = t->m_money;
    CAAS_CallAudioAccept(m_callId, 0, 0);
    CQvLogger::Info("[ZURIModule] 接通" + PeerText(peer) + "呼入" + PeerText(display) + " CallID = " + std::to_string(m_callId));
}

void ZURIModule::OnCallOff(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CallOffTask> t = smart_dynamic_cast<CallOffTask>(task);
    if (!t) return;
    // The end of the call arrives as a termed notification; digits still waiting for
    // this call are not sent.
    if (t->m_number == GetPeerNumber()) {
        CancelDtmf();
        CAAS_CallTerm(m_callId, CAAS_CAUSE_NONE);
    }
}

void ZURIModule::OnCallOver(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CallOverTask> t = smart_dynamic_cast<CallOverTask>(task);
    if (!t) return;
    if (t->m_callId != m_callId) return;
    FinishCall();
}

LineSnapshot ZURIModule::GetLineSnapshot() {
    CQvLockGuard guard(m_lineMutex);
    return LineSnapshot{m_lineState, m_display, m_peerNumber};
}

// The current call is over: report its end by the line state, forget it, and hand the
// line over to the account status (idle when online, invalid otherwise) in one step.
void ZURIModule::FinishCall() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    const CQvTime time = CQvTime::now();
    const LineSnapshot line = GetLineSnapshot();
    const LineState state = line.state;
    const std::string& display = line.display;
    const std::string& peer = line.peer;
    const std::string callId = std::to_string(m_callId);
    if (state == LineState::LINE_IN) {
        CQvLogger::Info("[ZURIModule] " + PeerText(peer) + " 呼入" + PeerText(display) + "通话结束, CallID = " + callId +
                        " ReportCallID = " + m_reportCallId);
        if (IDialSink* sink = Sink()) sink->PostSessionEnd(time, m_reportCallId, peer, display, "in");
        StopAccountTimer();
    } else if (state == LineState::LINE_OUT) {
        CQvLogger::Info("[ZURIModule] " + PeerText(display) + " 外呼" + PeerText(peer) + "通话结束, CallID = " + callId +
                        " ReportCallID = " + m_reportCallId);
        if (IDialSink* sink = Sink()) sink->PostSessionEnd(time, m_reportCallId, display, peer, "out");
        StopAccountTimer();
    }
    CancelDtmf();
    ResetCall();
    CQvLockGuard guard(m_lineMutex);
    m_lineState = AccountLine();
    if (!m_wantOnline) m_display.clear();  // logged out during the call
}

void ZURIModule::OnSendDtmf(const SmartPtr<CQvTaskEx>& task) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<SendDtmfTask> t = smart_dynamic_cast<SendDtmfTask>(task);
    if (!t) return;
    if (t->m_sessionId != m_reportCallId) return;
    if (t->m_number.size() > kMaxDtmfDigits) {
        CQvLogger::Error("[ZURIModule] 会话 CALLID = " + std::to_string(m_callId) + " ReportCallID = " +
                         t->m_sessionId + " 中拨打数字键盘号码过长, 共" + std::to_string(t->m_number.size()) +
                         "位, 超过" + std::to_string(kMaxDtmfDigits) + "位, 不予发送");
        return;
    }
    if (m_dtmfPending.size() + t->m_number.size() > kMaxPendingDtmfDigits) {
        CQvLogger::Error("[ZURIModule] 会话 CALLID = " + std::to_string(m_callId) + " ReportCallID = " +
                         t->m_sessionId + " 待发送的数字键盘已有" + std::to_string(m_dtmfPending.size()) +
                         "位, 本次" + std::to_string(t->m_number.size()) + "位不予发送");
        return;
    }
    CQvLogger::Info("[ZURIModule] 会话 CALLID = " + std::to_string(m_callId) + " ReportCallID = " +
                    t->m_sessionId + " 中拨打数字键盘 number = " + PeerText(t->m_number));
    // The digits go out one per timer firing, 200 ms apart, never by sleeping on this
    // thread: a hang-up, a logout or the exit that comes meanwhile runs at once and drops
    // the rest. A string that comes while another is still going out follows it.
    m_dtmfPending += t->m_number;
    if (m_dtmfTimer) return;
    SendNextDtmfDigit();
    m_dtmfTimer = new ZURIDtmfTimer(CQvTime::milliSeconds(kDtmfPauseMs), true, CQvTime::milliSeconds(kDtmfPauseMs));
    create_timer(m_dtmfTimer);
}

void ZURIModule::SendNextDtmfDigit() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    if (m_dtmfPending.empty()) return;
    const char c = m_dtmfPending[0];
    m_dtmfPending.erase(0, 1);
    CAAS_CallSendDtmf(m_callId, static_cast<uint8_t>(c - CAAS_DTMF_CODE_BASE));
}

void ZURIModule::OnDtmfTimer() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    // The pause after the last digit has passed: the timer ends with it.
    if (m_dtmfPending.empty()) {
        CancelDtmf();
        return;
    }
    SendNextDtmfDigit();
}

void ZURIModule::CancelDtmf() {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    m_dtmfPending.clear();
    if (!m_dtmfTimer) return;
    destory_timer(m_dtmfTimer);
    m_dtmfTimer = nullptr;
}

// ---------------------------------------------------------------------------------------
// Call-length limit

int32_t ZURIModule::CallLimitMinutes(double money, double price) {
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

void ZURIModule::StartAccountTimer() {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    if (m_accountTimer) return;
    const int64_t minutes = CallLimitMinutes(m_money, m_price);
    const CQvTime delay = CQvTime::microSeconds(minutes * m_minuteLength.load());
    m_accountTimer = new ZURIAccountTimer(CQvTime(), false, delay);
    create_timer(m_accountTimer);
}

void ZURIModule::StopAccountTimer() {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    if (!m_accountTimer) return;
    destory_timer(m_accountTimer);
    m_accountTimer = nullptr;
}

void ZURIModule::OnAccountTimer() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    // The balance is used up: hang up; the end is reported by the termed notification.
    CallOff(GetPeerNumber());
}
