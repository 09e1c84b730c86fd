// ZURIModule: the thread around the voice line session. Start and stop, the posting
// operations, the SDK notification handlers, the task dispatcher, and the session's
// ports: the CAAS_* calls and the three timers.
#include "rcs/ZURIModule.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "caas/caas.h"
#include "config/DCConfig.h"
#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"
#include "durezoviz/Util.h"
#include "framework/ThreadCheck.h"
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

namespace {
VoiceLineSettings SettingsFromConfig() {
    VoiceLineSettings settings;
    settings.loginInterval = Singleton<CDCConfig>::Instance()->m_rcsLoginInterval;
    return settings;
}
}  // namespace

// The configuration is loaded before the module is first asked for, and is read-only after.
ZURIModule::ZURIModule()
    : CQvTaskTimerThread("Thread", 1024), m_session(SettingsFromConfig(), *this, *this, [] { return GenerateUUID(); }) {}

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
    if (ZURIModule* m = Singleton<ZURIModule>::Peek()) m->OnExit();
    return 0;
}

void ZURIModule::OnExit() {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    m_session.OnExit();
}

void ZURILoginTimer::OnTimer() { Singleton<ZURIModule>::Instance()->OnTimer(VoiceTimer::Login); }

void ZURIAccountTimer::OnTimer() { Singleton<ZURIModule>::Instance()->OnTimer(VoiceTimer::Account); }

void ZURIDtmfTimer::OnTimer() { Singleton<ZURIModule>::Instance()->OnTimer(VoiceTimer::Dtmf); }

void ZURIModule::OnTimer(VoiceTimer timer) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    m_session.OnTimer(timer);
}

// ---------------------------------------------------------------------------------------
// Posting operations (any thread)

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

// ---------------------------------------------------------------------------------------
// SDK notifications (SDK threads): read the fields, post a task, nothing else.

void ZURIModule::OnNtyUserStatusChanged(CAAS_XBUF buffer) {
    const int32_t oldStatus = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_OLD_STATUS, 0);
    const int32_t newStatus = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_NEW_STATUS, 0);
    const int32_t reason = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_REASON, 0);
    const int32_t extra = CAAS_XBufGetFieldInt(buffer, CAAS_FIELD_EXTRA, 0);
    const std::string serviceNumber = Str(CAAS_XBufGetFieldStr(buffer, CAAS_FIELD_SERVICE_NUMBER, ""));
    const std::string reasonText = Str(CAAS_XBufGetFieldStr(buffer, CAAS_FIELD_REASON_TEXT, ""));
    WithLiveModule([&](ZURIModule& m) {
        m.Post(new UserStatusChangedTask(oldStatus, newStatus, reason, extra, serviceNumber, reasonText));
    });
}

void ZURIModule::OnNtyCallInvitation(CAAS_XBUF buffer) {
    const uint32_t callId = CAAS_XBufGetFieldUlong(buffer, CAAS_FIELD_CALL_ID, 0);
    const std::string farNumber = Str(CAAS_CallGetInfoStr(callId, CAAS_CALL_INFO_FAR_NUMBER));
    WithLiveModule([&](ZURIModule& m) {
        if (m.GetLineState() == LineState::LINE_IDLE) {
            // A line taken between this check and the task's run is rejected by the
            // session's OnCallIn.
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
    // The call's media figures, final by now (SIP calls only), as one line of the main log.
    if (const char* media = CAAS_CallGetInfoStr(callId, CAAS_CALL_INFO_MEDIA))
        CQvLogger::Info("[ZURIModule] call " + std::to_string(callId) + " media: " + std::string(media));
    WithLiveModule([&](ZURIModule& m) { m.Post(new CallOverTask(callId)); });
}

// ---------------------------------------------------------------------------------------
// Dispatch (module thread): each task becomes one session event.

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

void ZURIModule::OnLogin(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<LoginTask> t = smart_dynamic_cast<LoginTask>(task)) m_session.OnLogin(t->m_account, t->m_password, t->m_display);
}

void ZURIModule::OnLogout(const SmartPtr<CQvTaskEx>& task) {
    if (smart_dynamic_cast<LogoutTask>(task)) m_session.OnLogout();
}

void ZURIModule::OnUserStatusChanged(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<UserStatusChangedTask> t = smart_dynamic_cast<UserStatusChangedTask>(task))
        m_session.OnUserStatus(t->m_oldStatus, t->m_newStatus, t->m_reason, t->m_serviceNumber, t->m_reasonText);
}

void ZURIModule::OnCallout(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<CalloutTask> t = smart_dynamic_cast<CalloutTask>(task))
        m_session.OnCallout(t->m_caller, t->m_callee, t->m_price, t->m_money);
}

void ZURIModule::OnCallConnected(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<CallConnectedTask> t = smart_dynamic_cast<CallConnectedTask>(task)) m_session.OnCallConnected(t->m_callId);
}

void ZURIModule::OnCallIn(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<CallInTask> t = smart_dynamic_cast<CallInTask>(task)) m_session.OnCallIn(t->m_callId, t->m_farNumber);
}

void ZURIModule::OnCallInAccept(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<CallInAcceptTask> t = smart_dynamic_cast<CallInAcceptTask>(task))
        m_session.OnCallInAccept(t->m_caller, t->m_price, t->m_money);
}

void ZURIModule::OnCallOff(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<CallOffTask> t = smart_dynamic_cast<CallOffTask>(task)) m_session.OnCallOff(t->m_number);
}

void ZURIModule::OnCallOver(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<CallOverTask> t = smart_dynamic_cast<CallOverTask>(task)) m_session.OnCallOver(t->m_callId);
}

void ZURIModule::OnAlerting(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<AlertingTask> t = smart_dynamic_cast<AlertingTask>(task)) m_session.OnAlerting(t->m_callId);
}

void ZURIModule::OnSendDtmf(const SmartPtr<CQvTaskEx>& task) {
    if (SmartPtr<SendDtmfTask> t = smart_dynamic_cast<SendDtmfTask>(task)) m_session.OnSendDtmf(t->m_sessionId, t->m_number);
}

// ---------------------------------------------------------------------------------------
// The session's ports (module thread)

bool ZURIModule::UserLogin(const std::string& account, const std::string& password) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_XBUF buffer = CAAS_XBufCreate("save password");
    CAAS_XBufAddFieldInt(buffer, CAAS_LOGIN_OPT_SAVE_PASSWORD, 1);
    CAAS_UserSetCfgValue(34, 2147483647, "3");
    const bool ok = CAAS_UserLogin(account.c_str(), 0, password.c_str(), 0, buffer) == CAAS_OK;
    CAAS_XBufDelete(buffer);
    return ok;
}

void ZURIModule::UserSetCurUser(const std::string& account) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_UserSetCurUser(account.c_str());
}

void ZURIModule::UserLogout() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_UserLogout(0);
}

uint32_t ZURIModule::CallAudio(const std::string& number) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    return CAAS_CallAudio(number.c_str(), 0, 0);
}

void ZURIModule::CallAudioAccept(uint32_t callId) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_CallAudioAccept(callId, 0, 0);
}

void ZURIModule::CallTerm(uint32_t callId) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_CallTerm(callId, CAAS_CAUSE_NONE);
}

void ZURIModule::CallSendDtmf(uint32_t callId, uint8_t digit) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_CallSendDtmf(callId, digit);
}

void ZURIModule::CallSetSessionId(uint32_t callId, const std::string& sessionId) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    CAAS_CallSetInfoStr(callId, CAAS_CALL_INFO_SESSION_ID, sessionId.c_str());
}

SmartPtr<CQvTimer>& ZURIModule::TimerHolder(VoiceTimer timer) {
    switch (timer) {
    case VoiceTimer::Login:
        return m_loginTimer;
    case VoiceTimer::Account:
        return m_accountTimer;
    case VoiceTimer::Dtmf:
        break;
    }
    return m_dtmfTimer;
}

void ZURIModule::Start(VoiceTimer timer, CQvTime interval) {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    SmartPtr<CQvTimer>& holder = TimerHolder(timer);
    if (holder) return;
    switch (timer) {
    case VoiceTimer::Login:  // first attempt at once, then every interval
        holder = new ZURILoginTimer(interval, true, CQvTime());
        break;
    case VoiceTimer::Account:  // once, the interval after now
        holder = new ZURIAccountTimer(CQvTime(), false, interval);
        break;
    case VoiceTimer::Dtmf:  // every interval, the first one interval after now
        holder = new ZURIDtmfTimer(interval, true, interval);
        break;
    }
    create_timer(holder);
}

void ZURIModule::Stop(VoiceTimer timer) {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    SmartPtr<CQvTimer>& holder = TimerHolder(timer);
    if (!holder) return;
    destory_timer(holder);
    holder = nullptr;
}

CQvTime ZURIModule::Now() { return CQvTime::now(); }
