#pragma once
// CNginxCommModule: the dial module. One task thread that drives the agent's DialSession:
// it turns commands, call events, timer expiries and socket events into session events on
// its thread, and serves the session's ports with its four timers, its TCP client
// (m_tcpClient), its HTTP client and the wait for the voice logout.
//
// Thread rules:
//  - Safe from any thread: GetState, the Post operations, NotifyRCSExit.
//  - Initialize / Uninitialize: the owner's thread (main module); after Uninitialize the
//    owner joins the thread and then destroys the instance.
//  - SetVoiceLine, SetJournalFolder: before Initialize (the voice module outlives the
//    dial thread).
//  - Everything else (handlers, timer callbacks, listener callbacks, the ports) runs on
//    the module thread; the TCP client calls OnPacket / OnClose / OnConnect from inside
//    beforeProcessTask, and OnConnect also from its own connect deadline timer.
#include <cstdint>
#include <memory>
#include <string>

#include "contracts/DialSink.h"
#include "contracts/VoiceLine.h"
#include "durezoviz/HttpClient.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/Monitor.h"
#include "framework/Singleton.h"
#include "framework/SmartPtr.h"
#include "nginxcomm/DialSession.h"
#include "nginxcomm/SessionJournal.h"
#include "nginxcomm/Tasks.h"
#include "protocol/DialPacket.h"
#include "protocol/NginxTcpClient.h"

class CNginxCommModule : public DuRezoviz::CQvTaskTimerThread,
                         public IQvDialPacketListener,
                         public DuRezoviz::Singleton<CNginxCommModule>,
                         public IDialSink,
                         private IDialTransport,
                         private IDialTimers,
                         private IDialHost {
public:
    enum State : int32_t { Idle = DialSession::Idle, LoggedIn = DialSession::LoggedIn, LoggingOut = DialSession::LoggingOut };

    CNginxCommModule();
    ~CNginxCommModule() override;

    // ---- any thread ----
    int32_t GetState();
    // The session for the status query (one copy under its state lock); server: the
    // configured domain and port of the open connection, empty when none.
    DialStatus GetStatus(std::string& server) const;
    void PostLogin(const std::string& callid, const std::string& callsecret);
    void PostLogout(const std::string& callid, const std::string& callsecret);
    // IDialSink (voice module thread)
    void PostRCSConnectSuccess() override;
    void NotifyRCSExit() override;
    void PostCallIn(const std::string& caller, const std::string& callee) override;
    void PostAlerting(uint32_t callId, const std::string& caller, const std::string& callee) override;
    void PostSessionStart(const DuRezoviz::CQvTime& beginTime, const std::string& sessionId,
                          const std::string& caller, const std::string& callee, const std::string& type) override;
    void PostCallConflict(const LineSnapshot& line) override;
    void PostSessionEnd(const DuRezoviz::CQvTime& endTime, const std::string& sessionId,
                        const std::string& caller, const std::string& callee, const std::string& type) override;

    // ---- owner's thread ----
    bool Initialize();
    bool Uninitialize();
    void SetVoiceLine(IVoiceLine* line);
    // The folder of the journal of open sessions (SessionJournal.h; its fixed file name in
    // it), made when missing; Initialize reads what an earlier run left there. Without one
    // no session is journaled.
    void SetJournalFolder(const std::string& folder);

    // ---- module thread ----
    bool processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx> task) override;
    void beforeProcessTask() override;
    int OnPacket(int link, int reserved, CQvDialPacketBase* packet) override;
    int OnClose(int a, int b) override;
    int OnConnect(int result) override;
    // Timer callbacks and the exit task.
    void OnTimer(DialTimer timer);
    void OnExit();

private:
    void Post(DuRezoviz::CQvTask* task);

    // IDialTransport
    void Connect(size_t firstDomain) override;
    void Send(const DialPacketPtr& packet) override;
    void Close() override;
    // IDialTimers
    void Start(DialTimer timer, int intervalSeconds) override;
    void Stop(DialTimer timer) override;
    void Restart(DialTimer timer) override;
    DuRezoviz::CQvTime Now() override;
    // IDialHost
    void RequeueLogin(const std::string& callid, const std::string& callsecret) override;
    void QueueLogout(const std::string& callid, const std::string& callsecret) override;
    void ExpectVoiceExit() override;
    bool WaitVoiceExit(int seconds) override;
    int HttpPost(const std::string& url, const std::string& body, std::string& answer,
                 std::string& cause) override;
    void Defer(std::function<void()> fn) override;

    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer>& TimerHolder(DialTimer timer);

    bool m_initialized = false;
    DuRezoviz::Monitor m_rcsExitMonitor;
    // The voice line reported its logout since ExpectVoiceExit. A report is kept until the
    // wait takes it: the monitor alone would lose one that comes before the wait begins.
    bool m_rcsExited GUARDED_BY(m_rcsExitMonitor) = false;
    DuRezoviz::CHttpClient m_httpClient;
    CNginxTcpClient* m_tcpClient = nullptr;
    // A set holder means the timer runs. Module thread only.
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_loginTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_tcpConnectTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_heartbeatTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_quitTimer;
    std::unique_ptr<SessionJournal> m_journal;
    DialSession m_session;
};
