// CNginxCommModule: the thread around the dial session. Start and stop, the Post
// operations, the task dispatcher, and the session's ports: timers, TCP client, HTTP
// client, queue and the wait for the voice logout.
#include "nginxcomm/NginxCommModule.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config/DCConfig.h"
#include "durezoviz/Logger.h"
#include "framework/CodeText.h"
#include "framework/FilePath.h"
#include "framework/ThreadCheck.h"
#include "nginxcomm/Timers.h"

using namespace DuRezoviz;
using namespace ns_nctask;

namespace {
DialSettings SettingsFromConfig() {
    const CDCConfig* config = Singleton<CDCConfig>::Instance();
    DialSettings settings;
    settings.loginUrl = config->m_loginUrl;
    settings.loginInterval = config->m_ncLoginInterval;
    settings.connectInterval = config->m_ncTcpConnectInterval;
    settings.heartbeatInterval = config->m_ncHeartbeatInterval;
    return settings;
}
}  // namespace

// The configuration is loaded before the module is first asked for, and is read-only after.
CNginxCommModule::CNginxCommModule()
    : CQvTaskTimerThread("Thread", 1024), m_session(SettingsFromConfig(), *this, *this, *this, nullptr) {
    m_tcpClient = new CNginxTcpClient(this);
    // Received data wakes this thread's loop, so packets are served as they come.
    if (m_tcpClient->m_client) m_tcpClient->m_client->SetWatcher(this);
}

// The loop polls m_tcpClient, so the thread must have been stopped through Uninitialize() before
// the object is destroyed.
CNginxCommModule::~CNginxCommModule() {
    delete m_tcpClient;
    m_tcpClient = nullptr;
}

void CNginxCommModule::SetVoiceLine(IVoiceLine* line) { m_session.SetVoiceLine(line); }

void CNginxCommModule::SetJournalFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(PathFromUtf8(folder), ec);  // a failure shows at the first write
    // "logs" becomes "logs/", a path that already ends in either kind of slash is kept, and an
    // empty folder leaves just the file name.
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    // m_journal owns the journal and the session gets only a raw pointer. A second call destroys
    // the earlier journal here, one statement before the session learns of the new one, so the
    // folder has to be set while the thread is not running.
    m_journal = std::make_unique<SessionJournal>(path + SessionJournal::kFileName);
    m_session.SetJournal(m_journal.get());
}

// ---------------------------------------------------------------------------------------
// Any thread

int32_t CNginxCommModule::GetState() { return m_session.GetState(); }

// Works on one copy of the session's status, so the connected flag and the domain index are judged
// together. The server text stays empty unless there is a connection and its index lies within the
// configured list.
DialStatus CNginxCommModule::GetStatus(std::string& server) const {
    DialStatus status = m_session.GetStatus();
    server.clear();
    // The configuration is read-only while the module lives.
    const CDCConfig* config = Singleton<CDCConfig>::Instance();
    if (status.connected && status.domain < config->m_businessDomains.size())
        server = config->m_businessDomains[status.domain] + ":" + std::to_string(config->m_businessPort);
    return status;
}

// Takes over the task: the holder counts a reference at once, so callers pass a newly allocated
// object and do not delete it.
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

void CNginxCommModule::PostCallConflict(const LineSnapshot& line) { Post(new CallConflictTask(line)); }

// The flag is set under the lock before the wake-up, so a notice that comes before WaitVoiceExit()
// begins is not lost: its loop tests the flag before it sleeps.
void CNginxCommModule::NotifyRCSExit() {
    Monitor::Lock lock(m_rcsExitMonitor);
    m_rcsExited = true;
    m_rcsExitMonitor.notify();
}

// ---------------------------------------------------------------------------------------
// Start and stop (owner's thread)

bool CNginxCommModule::Initialize() {
    if (m_initialized) return true;
    try {
        CQvLogger::Info("Initialize NginxComm Module.");
        // Set before the work is done, because Uninitialize() returns at once when the flag is
        // false and the handler below relies on it to clean up.
        m_initialized = true;
        CDCConfig* config = Singleton<CDCConfig>::Instance();
        // The client gets its addresses before the thread starts, since connecting and polling
        // happen on that thread.
        if (m_tcpClient) {
            m_tcpClient->m_domains = config->m_businessDomains;
            m_tcpClient->m_port = config->m_businessPort;
        }
        // Before the thread runs: the session is this thread's until then.
        m_session.RecoverSessions(CQvTime::now());
        // A failed start is turned into an exception so that it takes the same cleanup path as a
        // failure in the steps above.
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
        // Cleared first, so a repeated call returns true without stopping the thread a second
        // time, even if a step below throws.
        m_initialized = false;
        CQvLogger::Info("Uninitialize NginxComm Module.");
        SmartPtr<CQvTask> exitTask(new ExitTask());
        // The exit task has to be in place before terminate() tells the thread to stop.
        set_exit_task(exitTask);
        terminate();
    } catch (...) {
        // Nothing is passed on to the caller, which lets Initialize() call this from inside its
        // own exception handler.
        CQvLogger::Error("Uninitialize NginxComm Module Occur Exception.");
    }
    return true;
}

// The session is closed down on the module thread, the same one that runs its other events, so it
// needs no handover to the owner.
void CNginxCommModule::OnExit() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    m_session.OnExit();
}

// ---------------------------------------------------------------------------------------
// Task dispatch and socket events (module thread)

bool CNginxCommModule::processTask(SmartPtr<CQvTaskEx> task) {
    // Before start the owner may feed the dispatcher itself (nothing else runs it then).
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    // Only an empty task gives false. A task of an unknown type, or one whose class does not match
    // its type, is dropped and still gives true.
    if (!task) return false;
    DialSession& s = m_session;
    // m_type selects the case and the cast then checks the real class, so a wrongly tagged task is
    // ignored instead of being read as something else.
    switch (task->m_type) {
    case TASK_LOGIN:
        if (SmartPtr<LoginTask> t = smart_dynamic_cast<LoginTask>(task)) s.OnLoginCommand(t->m_callid, t->m_callsecret);
        break;
    case TASK_LOGOUT:
        if (SmartPtr<LogoutTask> t = smart_dynamic_cast<LogoutTask>(task)) s.OnLogoutCommand(t->m_callid, t->m_callsecret);
        break;
    case TASK_CALL_IN:
        if (SmartPtr<CallInTask> t = smart_dynamic_cast<CallInTask>(task)) s.OnCallIn(t->m_caller, t->m_callee);
        break;
    case TASK_SESSION_START:
        if (SmartPtr<SessionStartTask> t = smart_dynamic_cast<SessionStartTask>(task)) {
            // m_time holds the begin time here and the end time in the matching end report; both
            // travel in the same CallReport shape.
            s.OnSessionStart(CallReport{t->m_sessionId, t->m_caller, t->m_callee, t->m_time, t->m_type});
        }
        break;
    case TASK_SESSION_END:
        if (SmartPtr<SessionEndTask> t = smart_dynamic_cast<SessionEndTask>(task)) {
            s.OnSessionEnd(CallReport{t->m_sessionId, t->m_caller, t->m_callee, t->m_time, t->m_type});
        }
        break;
    case TASK_ALERTING:
        if (SmartPtr<AlertingTask> t = smart_dynamic_cast<AlertingTask>(task)) s.OnAlerting(t->m_caller, t->m_callee);
        break;
    // This event carries no data, so the type alone is enough and no cast is needed.
    case TASK_RCS_CONNECT_SUCCESS:
        s.OnVoiceOnline();
        break;
    // The second half of OnPacket(): the packet was accepted there and is acted on here, as a task
    // of its own.
    case TASK_PACKET_ARRIVAL:
        if (SmartPtr<PacketArrivalTask> t = smart_dynamic_cast<PacketArrivalTask>(task)) s.OnPacketArrival(t->m_packet);
        break;
    case TASK_CALL_CONFLICT:
        if (SmartPtr<CallConflictTask> t = smart_dynamic_cast<CallConflictTask>(task)) s.OnCallConflict(t->m_line);
        break;
    default:  // LoginSuccessTask and LoginErrorTask are never queued; others are not ours
        break;
    }
    return true;
}

void CNginxCommModule::beforeProcessTask() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    // An attempt still under way must be polled too, or its outcome would never be noticed. With
    // neither a connection nor an attempt there is nothing to serve.
    if (!m_tcpClient || !(m_tcpClient->IsConnected() || m_tcpClient->IsConnecting())) return;
    int rc = m_tcpClient->Poll();
    if (rc < 0)
        CQvLogger::Error("[CNginxCommModule] m_tcpClient HeartBeat 发生错误 错误值 = " +
                         DuRezoviz::CodeWords(DuRezoviz::CodeKind::DialLink, rc));
}

int CNginxCommModule::OnPacket(int /*link*/, int /*reserved*/, CQvDialPacketBase* packet) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    DialPacketPtr held(packet);  // our own reference, taken during the call
    // The session decides whether the packet is worth keeping. Although this is already the module
    // thread, the packet is queued, so its handling does not run inside the socket poll that
    // delivered it.
    if (m_session.OnPacket(held)) Post(new PacketArrivalTask(held));
    return 0;
}

int CNginxCommModule::OnClose(int /*a*/, int /*b*/) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    m_session.OnClosed();
    return 0;
}

int CNginxCommModule::OnConnect(int result) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    if (result == 0) {
        // Passes on which domain the client is using; GetStatus() looks the status's domain up in
        // the same configured list to name the server.
        m_session.OnConnected(m_tcpClient->m_domainIndex);
    } else {
        m_session.OnConnectFailed();
    }
    return 0;
}

void CNginxCommModule::OnTimer(DialTimer timer) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    m_session.OnTimer(timer);
}

// ---------------------------------------------------------------------------------------
// The session's ports (module thread)

void CNginxCommModule::Connect(size_t firstDomain) {
    // When no attempt can be started, OnConnectFailed() runs before this returns. The session is
    // then entered again from within its own call, so its state must be settled before it asks for
    // a connection.
    DC_ASSERT_ON_THREAD(IsOnThread());
    // Started: the outcome comes as OnConnect. Nothing to try: a failed attempt at once.
    if (!m_tcpClient || m_tcpClient->Connect(firstDomain) != 0) m_session.OnConnectFailed();
}

void CNginxCommModule::Send(const DialPacketPtr& packet) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    // Without a client the packet is dropped and the session is not told.
    if (m_tcpClient) m_tcpClient->Send(packet);
}

void CNginxCommModule::Close() {
    DC_ASSERT_ON_THREAD(IsOnThread());
    if (m_tcpClient) m_tcpClient->Close();
}

// Returns a reference to the member itself, so Start() and Stop() can fill and empty it. Quit
// leaves the switch and takes the final return, which gives every path a holder.
SmartPtr<CQvTimer>& CNginxCommModule::TimerHolder(DialTimer timer) {
    switch (timer) {
    case DialTimer::Login:
        return m_loginTimer;
    case DialTimer::Connect:
        return m_tcpConnectTimer;
    case DialTimer::Heartbeat:
        return m_heartbeatTimer;
    case DialTimer::Quit:
        break;
    }
    return m_quitTimer;
}

void CNginxCommModule::Start(DialTimer timer, int intervalSeconds) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CQvTimer>& holder = TimerHolder(timer);
    // A running timer is left alone, including its interval. To change the interval, call Stop()
    // first.
    if (holder) return;
    const CQvTime interval = CQvTime::seconds(intervalSeconds);
    switch (timer) {
    case DialTimer::Login:
        holder = new CNginxLoginTimer(interval, true, CQvTime());
        break;
    case DialTimer::Connect:
        holder = new CQvTcpConnectTimer(interval, true, CQvTime());
        break;
    case DialTimer::Heartbeat:
        holder = new CNginxHeartbeatTimer(interval, true, CQvTime());
        break;
    case DialTimer::Quit:
        holder = new CNginxQuitTimer(interval, true, CQvTime());
        break;
    }
    // The holder is filled before the timer is registered, so Stop() later removes exactly this
    // object.
    create_timer(holder);
}

void CNginxCommModule::Stop(DialTimer timer) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    SmartPtr<CQvTimer>& holder = TimerHolder(timer);
    if (!holder) return;
    // The timer is taken out of the thread while the holder still points to it. Emptying the
    // holder afterwards is what allows the next Start().
    destory_timer(holder);
    holder = nullptr;
}

// Resets only the starting point, to the same value Start() passes in, so the timer keeps its
// interval and registration. A timer that is not running stays stopped.
void CNginxCommModule::Restart(DialTimer timer) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    if (SmartPtr<CQvTimer>& holder = TimerHolder(timer)) holder->m_countFrom = CQvTime();
}

// Monotonic time keeps measured intervals right when the system clock is changed.
// RecoverSessions() is given the calendar time instead.
CQvTime CNginxCommModule::Now() { return CQvTime::monotonic(); }

// Goes through the queue, so the login runs as a later task and not inside the session call that
// asked for it.
void CNginxCommModule::RequeueLogin(const std::string& callid, const std::string& callsecret) {
    PostLogin(callid, callsecret);
}

void CNginxCommModule::QueueLogout(const std::string& callid, const std::string& callsecret) {
    PostLogout(callid, callsecret);
}

// Clears a notice left from an earlier logout. It has to be called before the voice logout is set
// going, because clearing afterwards could wipe out the very notice that WaitVoiceExit() needs.
void CNginxCommModule::ExpectVoiceExit() {
    Monitor::Lock lock(m_rcsExitMonitor);
    m_rcsExited = false;
}

// Blocks the module thread until the notice comes or the time is up, so NotifyRCSExit() must be
// called from another thread. Tasks, timers and packets wait meanwhile. With 0 seconds it just
// reports whether the notice is already there.
bool CNginxCommModule::WaitVoiceExit(int seconds) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    const CQvTime deadline = CQvTime::monotonic() + CQvTime::seconds(seconds);
    Monitor::Lock lock(m_rcsExitMonitor);
    while (!m_rcsExited) {
        // The remaining time is worked out again after each wake-up, so an early one does not
        // lengthen the wait: of 5 seconds, a wake-up after 2 leaves 3.
        const CQvTime left = deadline - CQvTime::monotonic();
        if (left <= CQvTime(0)) break;
        m_rcsExitMonitor.timedWait(left);
    }
    // Read again under the lock after the loop, then reset, so one notice answers one wait.
    const bool exited = m_rcsExited;
    m_rcsExited = false;
    return exited;
}

void CNginxCommModule::Defer(std::function<void()> fn) { RunOnThread(std::move(fn)); }

int CNginxCommModule::HttpPost(const std::string& url, const std::string& body, std::string& answer,
                               std::string& cause) {
    DC_ASSERT_ON_THREAD(IsOnThread());
    // The answer is ready when this returns, so the module thread serves no packets or timers
    // during the request.
    const int rc = m_httpClient.Post(url, body, answer);
    // Read straight after the request, before another one on the same client can replace the text.
    cause = m_httpClient.LastErrorText();
    return rc;
}
