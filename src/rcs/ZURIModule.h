#pragma once
// ZURIModule: the voice module. One task thread that drives the agent's VoiceLineSession
// (the voice account, the line, its calls, DTMF and the call-length limit): it turns the
// dial side's commands, the SDK's notifications and its timers' expiries into session
// events on its thread, and serves the session's ports with the CAAS_* calls and its
// three timers.
//
// Thread rules:
//  - Posting operations (Login, Logout, Callout, SendDtmf, CallInAccept, CallOff), the
//    getters (GetLineState, GetLineSnapshot, GetPeerNumber, GetDisplay) and
//    SetMinuteLength: safe from any thread. Posting queues one ns_rcstask task; the
//    getters read under the session's line lock.
//  - Task handlers (On*), the timers, OnExit and the ports: module thread only (checked
//    by DC_ASSERT_ON_THREAD in debug builds; arming and stopping the timers also while the
//    thread does not run, like create_timer).
//  - OnNty* handlers: called by the SDK on its own threads. They only read the line state
//    and post tasks (a busy line turns an invitation down at once); a notification
//    arriving while no started module exists (before Initialize or after destruction) is
//    dropped.
//  - SetDialSink, Initialize, Uninitialize: main thread, around the thread's life.
//
// Ownership: a Singleton, created by the main module and destroyed after its thread has
// been joined. The dial sink is not owned; it must outlive this module's thread.
#include <cstdint>
#include <string>

#include "caas/caas.h"
#include "framework/QvTime.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/Singleton.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "contracts/VoiceLine.h"
#include "contracts/DialSink.h"
#include "rcs/VoiceLineSession.h"

// Starts the voice SDK with its configuration folder "<executable dir>hwconfig" and
// registers the six notification handlers of ZURIModule. Called once by the main module
// before the modules are initialised.
void InitCaasSdk();
// The same with another configuration folder (tests run several SDKs side by side).
void InitCaasSdk(const std::string& configDir);

class ZURIModule : public DuRezoviz::CQvTaskTimerThread,
                   public DuRezoviz::Singleton<ZURIModule>,
                   public IVoiceLine,
                   private IVoiceSdk,
                   private IVoiceTimers {
public:
    ZURIModule();
    ~ZURIModule() override;

    // Where call events and account status go. Set before Initialize.
    void SetDialSink(IDialSink* sink) { m_session.SetDialSink(sink); }

    bool Initialize();
    bool Uninitialize();

    // IVoiceLine: posting operations and getters.
    void Login(const std::string& account, const std::string& password, const std::string& display) override;
    void Logout() override;
    void Callout(const std::string& caller, const std::string& callee, double price, double money) override;
    void SendDtmf(const std::string& sessionId, const std::string& number) override;
    void CallInAccept(const std::string& caller, double price, double money) override;
    void CallOff(const std::string& number) override;
    LineState GetLineState() override { return m_session.GetLineState(); }
    LineSnapshot GetLineSnapshot() override { return m_session.GetLineSnapshot(); }
    std::string GetPeerNumber() override { return m_session.GetPeerNumber(); }
    std::string GetDisplay() override { return m_session.GetDisplay(); }
    // The line and its call for the status query (any thread, under the line lock).
    LineStatus GetLineStatus() const { return m_session.GetLineStatus(); }

    bool processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx> task) override;

    // SDK notification handlers (SDK threads). The argument is the SDK's field buffer.
    static void OnNtyUserStatusChanged(CAAS_XBUF buffer);
    static void OnNtyCallInvitation(CAAS_XBUF buffer);
    static void OnNtyCallStatusChanged(CAAS_XBUF buffer);
    static void OnNtyCallAlerting(CAAS_XBUF buffer);
    static void OnNtyCallConnected(CAAS_XBUF buffer);
    static void OnNtyCallTermed(CAAS_XBUF buffer);

    // Length of one minute of the call-length limit; 60 s unless a test shortens it.
    void SetMinuteLength(DuRezoviz::CQvTime t) { m_session.SetMinuteLength(t); }

    // Module thread: the timers' expiries and the exit task.
    void OnTimer(VoiceTimer timer);
    void OnExit();

private:
    void OnLogin(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnLogout(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnUserStatusChanged(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnCallout(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnCallConnected(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnCallIn(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnCallInAccept(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnCallOff(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnCallOver(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnAlerting(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);
    void OnSendDtmf(const DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>& task);

    void Post(DuRezoviz::CQvTask* task);

    // IVoiceSdk
    bool UserLogin(const std::string& account, const std::string& password) override;
    void UserSetCurUser(const std::string& account) override;
    void UserLogout() override;
    uint32_t CallAudio(const std::string& number) override;
    void CallAudioAccept(uint32_t callId) override;
    void CallTerm(uint32_t callId) override;
    void CallSendDtmf(uint32_t callId, uint8_t digit) override;
    void CallSetSessionId(uint32_t callId, const std::string& sessionId) override;
    // IVoiceTimers
    void Start(VoiceTimer timer, DuRezoviz::CQvTime interval) override;
    void Stop(VoiceTimer timer) override;
    DuRezoviz::CQvTime Now() override;

    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer>& TimerHolder(VoiceTimer timer);

    bool m_initialized = false;
    // A set holder means the timer runs. Module thread only.
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_loginTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_accountTimer;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_dtmfTimer;
    VoiceLineSession m_session;
};
