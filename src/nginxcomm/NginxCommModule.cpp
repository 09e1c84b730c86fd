// CNginxCommModule core: construction, start and stop, the Post operations, the task
// dispatcher, login / logout handling and the reset back to Idle.
#include "nginxcomm/NginxCommModule.h"

#include <exception>

#include "config/DCConfig.h"
#include "durezoviz/Logger.h"
#include "nginxcomm/Timers.h"

using namespace DuRezoviz;
using namespace ns_nctask;

CNginxCommModule::CNginxCommModule()
    : CQvTaskTimerThread("Thread", 1024),
      m_jsonAllocator(m_jsonBuffer, sizeof m_jsonBuffer, kJsonChunkSize),
      m_packetAllocator(m_packetBuffer, sizeof m_packetBuffer, kJsonChunkSize) {
    m_tcpClient = new CNginxTcpClient(this);
    // Received data wakes this thread's loop, so packets are served as they come.
    if (m_tcpClient->m_client) m_tcpClient->m_client->SetWatcher(this);
}

CNginxCommModule::~CNginxCommModule() {
    delete m_tcpClient;
    m_tcpClient = nullptr;
}

void CNginxCommModule::SetVoiceLine(IVoiceLine* line) { m_voiceLine.store(line, std::memory_order_release); }

LineState CNginxCommModule::CurrentLineState() {
    IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire);
    return line ? line->GetLineState() : LineState::LINE_INVALID;
}

// ---------------------------------------------------------------------------------------
// Any thread

int32_t CNginxCommModule::GetState() {
    CQvLockGuard guard(m_stateMutex);
    return m_state;
}

void CNginxCommModule::SetState(int32_t state) {
    CQvLockGuard guard(m_stateMutex);
    m_state = state;
}

void CNginxCommModule::Post(CQvTask* task) {
    SmartPtr<CQvTask> holder(task);
    add_task(holder);
}

void CNginxCommModule::PostLogin(const std::string& callid, const std::string& callsecret) {
    Post(new LoginTask(callid, callsecret));
}

void CNginxCommModule::PostLogout(const std::string& callid, const std::string& callsecret) {
    Post(new LogoutTask(callid, callsecret));
}

void CNginxCommModule::PostRCSConnectSuccess() { Post(new RCSConnectSuccessTask()); }

void CNginxCommModule::PostCallIn(const std::string& caller, const std::string& callee) {
    Post(new CallInTask(caller, callee));
}

void CNginxCommModule::PostAlerting(uint32_t callId, const std::string& caller, const std::string& callee) {
    Post(new AlertingTask(callId, caller, callee));
}

void CNginxCommModule::PostSessionStart(const CQvTime& beginTime, const std::string& sessionId,
                                        const std::string& caller, const std::string& callee,
                                        const std::string& type) {
    Post(new SessionStartTask(sessionId, caller, callee, beginTime, type));
}

void CNginxCommModule::PostSessionEnd(const CQvTime& endTime, const std::string& sessionId,
                                      const std::string& caller, const std::string& callee,
                                      const std::string& type) {
    Post(new SessionEndTask(sessionId, caller, callee, endTime, type));
}

void CNginxCommModule::NotifyRCSExit() {
    Monitor::Lock lock(m_rcsExitMonitor);
    m_rcsExitMonitor.notify();
}

bool CNginxCommModule::WaitRCSExit(const CQvTime& timeout) {
    Monitor::Lock lock(m_rcsExitMonitor);
    return m_rcsExitMonitor.timedWait(timeout);
}

// ---------------------------------------------------------------------------------------
// Start and stop (owner's thread)

bool CNginxCommModule::Initialize() {
    if (m_initialized) return true;
    try {
        CQvLogger::Info("Initialize NginxComm Module.");
        m_initialized = true;
        if (m_tcpClient) {
            CDCConfig* config = Singleton<CDCConfig>::Instance();
            m_tcpClient->m_domains = config->m_businessDomains;
            m_tcpClient->m_port = config->m_businessPort;
        }
        if (start(0) != 0) throw std::runtime_error("thread start failed");
        return true;
    } catch (...) {
        CQvLogger::Error("Initialize NginxComm Module Occur Exception");
        Uninitialize();
        return false;
    }
}

bool CNginxCommModule::Uninitialize() {
    if (!m_initialized) return true;
    try {
        m_initialized = false;
        CQvLogger::Info("Uninitialize NginxComm Module.");
        SmartPtr<CQvTask> exitTask(new ExitTask());
        set_exit_task(exitTask);
        terminate();
    } catch (...) {
        CQvLogger::Error("Uninitialize NginxComm Module Occur Exception.");
    }
    return true;
}

void CNginxCommModule::OnExit() {
    StopTimer(m_loginTimer);
    m_heartbeatReqs.clear();
    StopTimer(m_heartbeatTimer);
    StopTimer(m_tcpConnectTimer);
    StopTimer(m_quitTimer);
    m_parkedLogins.clear();
    // A connect under way would otherwise keep its timer and name lookup going.
    if (m_tcpClient && m_tcpClient->IsConnecting()) m_tcpClient->Close();
}

// ---------------------------------------------------------------------------------------
// Timers (module thread)

template <class TimerClass>
void CNginxCommModule::StartTimer(SmartPtr<CQvTimer>& holder, int intervalSeconds) {
    if (holder) return;
    // A configured interval of zero or below would make the timer fire on every pass.
    if (intervalSeconds <= 0) intervalSeconds = 1;
    holder = new TimerClass(CQvTime::seconds(intervalSeconds), true, CQvTime());
    create_timer(holder);
}

void CNginxCommModule::StopTimer(SmartPtr<CQvTimer>& holder) {
    if (!holder) return;
    destory_timer(holder);
    holder = nullptr;
}

template void CNginxCommModule::StartTimer<CNginxLoginTimer>(SmartPtr<CQvTimer>&, int);
template void CNginxCommModule::StartTimer<CQvTcpConnectTimer>(SmartPtr<CQvTimer>&, int);
template void CNginxCommModule::StartTimer<CNginxHeartbeatTimer>(SmartPtr<CQvTimer>&, int);
template void CNginxCommModule::StartTimer<CNginxQuitTimer>(SmartPtr<CQvTimer>&, int);

// ---------------------------------------------------------------------------------------
// Task dispatch (module thread)

bool CNginxCommModule::processTask(SmartPtr<CQvTaskEx> task) {
    if (!task) return false;
    switch (task->m_type) {
    case TASK_LOGIN:
        OnLoginTask(task);
        break;
    case TASK_LOGOUT:
        if (SmartPtr<LogoutTask> t = smart_dynamic_cast<LogoutTask>(task)) OnLogoutTask(t.get());
        break;
    case TASK_CALL_IN:
        if (SmartPtr<CallInTask> t = smart_dynamic_cast<CallInTask>(task)) SendCallIn(t.get());
        break;
    case TASK_SESSION_START:
        if (SmartPtr<SessionStartTask> t = smart_dynamic_cast<SessionStartTask>(task)) SendSessionStart(t.get());
        break;
    case TASK_SESSION_END:
        if (SmartPtr<SessionEndTask> t = smart_dynamic_cast<SessionEndTask>(task)) SendSessionEnd(t.get());
        break;
    case TASK_ALERTING:
        if (SmartPtr<AlertingTask> t = smart_dynamic_cast<AlertingTask>(task)) SendAlerting(t.get());
        break;
    case TASK_RCS_CONNECT_SUCCESS:
        OnRCSConnectSuccess();
        break;
    case TASK_PACKET_ARRIVAL:
        if (SmartPtr<PacketArrivalTask> t = smart_dynamic_cast<PacketArrivalTask>(task)) OnPacketArrival(t.get());
        break;
    default:  // LoginSuccessTask and LoginErrorTask are never queued; others are not ours
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Login and logout (module thread)

void CNginxCommModule::OnLoginTask(const SmartPtr<CQvTaskEx>& task) {
    SmartPtr<LoginTask> login = smart_dynamic_cast<LoginTask>(task);
    if (!login) return;
    int32_t state = GetState();
    if (state == Idle && !m_loginPending) {
        m_loginPending = true;
        m_callid = login->m_callid;
        m_callsecret = login->m_callsecret;
        StartTimer<CNginxLoginTimer>(m_loginTimer, Singleton<CDCConfig>::Instance()->m_ncLoginInterval);
    } else if (state == Idle || state == LoggingOut) {
        // A login or logout is under way: hand the command back once it is over. Parked
        // rather than re-queued at once, so the loop does not spin on it meanwhile.
        m_parkedLogins.push_back(task);
    }
    // LoggedIn: dropped.
}

void CNginxCommModule::ReleaseParkedLogins() {
    while (!m_parkedLogins.empty()) {
        SmartPtr<CQvTask> t(m_parkedLogins.front());
        m_parkedLogins.pop_front();
        add_task(t);
    }
}

void CNginxCommModule::OnLoginSuccess(LoginSuccessTask* task) {
    StopTimer(m_loginTimer);
    SetState(LoggedIn);
    m_companyId = task->m_companyId;
    m_id6d = task->m_id6d;
    m_imsAccount = (!task->m_ims.empty() && task->m_ims[0] == '+') ? task->m_ims : "+" + task->m_ims;
    m_pwd = task->m_pwd;
    m_loginUuid = task->m_uuid;
    if (IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire)) {
        line->Login(m_imsAccount, m_pwd, task->m_display);
    }
    // Logins that waited for this one are now dropped (LoggedIn).
    ReleaseParkedLogins();
}

void CNginxCommModule::OnLoginError(LoginErrorTask* /*task*/) {
    StopTimer(m_loginTimer);
    ClearAccount();
    m_loginPending = false;
    SetState(Idle);
    ReleaseParkedLogins();
}

void CNginxCommModule::OnRCSConnectSuccess() {
    if (!m_connected && GetState() == LoggedIn) StartTcpConnectTimer();
}

void CNginxCommModule::OnLogoutTask(LogoutTask* task) {
    if (task->m_callid != m_callid) return;
    SetState(LoggingOut);
    StopTimer(m_loginTimer);
    StopHeartbeat();
    StopTimer(m_tcpConnectTimer);
    if (m_tcpClient && m_tcpClient->IsConnecting()) m_tcpClient->Close();
    if (IVoiceLine* line = m_voiceLine.load(std::memory_order_acquire)) line->Logout();
    if (WaitRCSExit(CQvTime::seconds(kRcsExitWaitSeconds))) {
        CQvLogger::Info("[CNginxCommModule] NginxComm等到CAAS正常退出");
    } else {
        CQvLogger::Info("[CNginxCommModule] NginxComm等到CAAS超时退出,请注意");
    }
    StartTimer<CNginxQuitTimer>(m_quitTimer, kQuitIntervalSeconds);
}

void CNginxCommModule::ClearAccount() {
    m_callid.clear();
    m_callsecret.clear();
    m_companyId.clear();
    m_id6d.clear();
    m_imsAccount.clear();
    m_pwd.clear();
    m_loginUuid.clear();
}

void CNginxCommModule::ResetSession() {
    ClearAccount();
    if (m_tcpClient) m_tcpClient->Close();
    m_connected = false;
    m_relink = false;
    m_loginReq = nullptr;
    m_quitReq = nullptr;
    m_heartbeatReqs.clear();
    m_loginPending = false;
    SetState(Idle);
    ReleaseParkedLogins();
}
