#pragma once
// CNginxCommModule: the dial module. One task thread that owns the agent's session with
// the login service and the dial server: the credentials of the login command, the
// account fetched over HTTP, the TCP connection (m_tcpClient), the requests awaiting an
// answer and the four timers (login, connect, heartbeat, quit).
//
// Thread rules:
//  - Every member is read and written only on the module thread, except m_state (under
//    m_stateMutex, one read or write at a time), the monitor and m_voiceLine.
//  - Safe from any thread: GetState, the Post operations, NotifyRCSExit.
//  - Initialize / Uninitialize: the owner's thread (main module); after Uninitialize the
//    owner joins the thread and then destroys the instance.
//  - SetVoiceLine: before Initialize (the voice module outlives the dial thread).
//  - Everything else (handlers, timer callbacks, listener callbacks) runs on the module
//    thread; the TCP client calls OnPacket / OnClose from inside beforeProcessTask, and
//    OnConnect from inside beforeProcessTask or its own deadline timer.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>

#include "durezoviz/HttpClient.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/Monitor.h"
#include "framework/Singleton.h"
#include "framework/SmartPtr.h"
#include "framework/ThreadMutex.h"
#include "nginxcomm/Tasks.h"
#include "contracts/VoiceLine.h"
#include "protocol/DialPacket.h"
#include "protocol/DialPacketAssembler.h"
#include "protocol/NginxTcpClient.h"
#include "contracts/DialSink.h"

class CNginxCommModule : public DuRezoviz::CQvTaskTimerThread,
                         public IQvDialPacketListener,
                         public DuRezoviz::Singleton<CNginxCommModule>,
                         public IDialSink {
public:
    enum State : int32_t { Idle = 0, LoggedIn = 1, LoggingOut = 2 };

    static constexpr size_t kJsonBufferSize = 8 * 1024;
    static constexpr size_t kJsonChunkSize = 64 * 1024;
    static constexpr int kQuitIntervalSeconds = 3;
    static constexpr int kRcsExitWaitSeconds = 3;
    // More outstanding heartbeats than this at a heartbeat expiry start a reconnect.
    static constexpr size_t kMaxOutstandingHeartbeats = 4;

    CNginxCommModule();
    ~CNginxCommModule() override;

    // ---- any thread ----
    int32_t GetState();
    void PostLogin(const std::string& callid, const std::string& callsecret);
    void PostLogout(const std::string& callid, const std::string& callsecret);
    // IDialSink (voice module thread)
    void PostRCSConnectSuccess() override;
    void NotifyRCSExit() override;
    void PostCallIn(const std::string& caller, const std::string& callee) override;
    void PostAlerting(uint32_t callId, const std::string& caller, const std::string& callee) override;
    void PostSessionStart(const DuRezoviz::CQvTime& beginTime, const std::string& sessionId,
                          const std::string& caller, const std::string& callee, const std::string& type) override;
    void PostSessionEnd(const DuRezoviz::CQvTime& endTime, const std::string& sessionId,
                        const std::string& caller, const std::string& callee, const std::string& type) override;

    // ---- owner's thread ----
    bool Initialize();
    bool Uninitialize();
    void SetVoiceLine(IVoiceLine* line);

    // ---- module thread ----
    bool processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx> task) override;
    void beforeProcessTask() override;
    int OnPacket(int link, int reserved, CQvDialPacketBase* packet) override;
    int OnClose(int a, int b) override;
    int OnConnect(int result) override;

    // Timer and exit-task callbacks.
    void LoginHttp();
    void OnTcpConnectTimer();
    void OnHeartbeatTimer();
    void OnQuitTimer();
    void OnExit();

    // Login outcome, called directly by LoginHttp.
    void OnLoginSuccess(ns_nctask::LoginSuccessTask* task);
    void OnLoginError(ns_nctask::LoginErrorTask* task);

private:
    using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;

    // Login, logout and the session state
    void OnLoginTask(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnLogoutTask(ns_nctask::LogoutTask* task);
    void OnRCSConnectSuccess();
    bool WaitRCSExit(const DuRezoviz::CQvTime& timeout);
    void ClearAccount();
    void ResetSession();
    void SetState(int32_t state);
    void ReleaseParkedLogins();
    void Post(DuRezoviz::CQvTask* task);
    LineState CurrentLineState();

    // HTTP account login
    void ParseLoginSuccess(const JsonValue& doc);
    void ParseLoginError(const JsonValue& doc);

    // Dial server connection
    void StartTcpConnectTimer();
    void StopHeartbeat();
    void OnPacketArrival(ns_nctask::PacketArrivalTask* task);

    // Server commands
    void OnServerRequest(const DialPacketPtr& packet);
    void DispatchCommand(const JsonValue& command);
    void OnCallout(const JsonValue& command);
    void OnSendDtmf(const JsonValue& command);
    void OnCallOn(const JsonValue& command);
    void OnCallOff(const JsonValue& command);
    void OnQuitCommand(const JsonValue& command);
    void ReportConflict(const std::string& caller, const std::string& callee, const std::string& type);

    // Call event reports
    void SendCallIn(ns_nctask::CallInTask* task);
    void SendAlerting(ns_nctask::AlertingTask* task);
    void SendSessionStart(ns_nctask::SessionStartTask* task);
    void SendSessionEnd(ns_nctask::SessionEndTask* task);
    void SendPacket(const DialPacketPtr& packet);

    // Timer arming (module thread): a set holder means the timer runs.
    template <class TimerClass>
    void StartTimer(DuRezoviz::SmartPtr<DuRezoviz::CQvTimer>& holder, int intervalSeconds);
    void StopTimer(DuRezoviz::SmartPtr<DuRezoviz::CQvTimer>& holder);

public:
    // Members. Read and written on the module thread only, m_state excepted (see above).
    bool m_initialized = false;
    DuRezoviz::Monitor m_rcsExitMonitor;
    DuRezoviz::CQvThreadRecMutex m_stateMutex;
    int32_t m_state = Idle;
    bool m_loginPending = false;
    std::string m_callid;
    std::string m_callsecret;
    std::string m_companyId;
    std::string m_id6d;
    std::string m_imsAccount;
    std::string m_pwd;
    std::string m_loginUuid;
    DuRezoviz::CHttpClient m_httpClient;
    bool m_connected = false;
    bool m_relink = false;
    CNginxTcpClient* m_tcpClient = nullptr;

private:
    alignas(8) char m_jsonBuffer[kJsonBufferSize];
    alignas(8) char m_packetBuffer[kJsonBufferSize];

public:
    JsonAllocator m_jsonAllocator;
    JsonAllocator m_packetAllocator;
    DialPacketPtr m_loginReq;
    std::map<std::string, DialPacketPtr> m_heartbeatReqs;
    DialPacketPtr m_quitReq;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_loginTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_tcpConnectTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_heartbeatTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_quitTimer;

private:
    // Login tasks that came while a login or logout was under way. They wait here instead
    // of circling through the queue, and go back to the queue, in order, whenever the
    // state returns to Idle or the login completes.
    std::deque<DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>> m_parkedLogins;
    std::atomic<IVoiceLine*> m_voiceLine{nullptr};
};
