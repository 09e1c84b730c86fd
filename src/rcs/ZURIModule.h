#pragma once
// ZURIModule: the voice module. One task thread owns everything the system does with the
// voice SDK: the account login and its status, calls, DTMF, hang-up, the call-length
// limit and the line state.
//
// Thread rules:
//  - Posting operations (Login, Logout, Callout, SendDtmf, CallInAccept, CallOff) and the
//    getters (GetLineState, GetPeerNumber, GetDisplay): safe from any thread. Posting
//    queues one ns_rcstask task; the getters read under m_lineMutex.
//  - Task handlers (On*), the three timers and every field but the three under m_lineMutex:
//    module thread only (checked by DC_ASSERT_ON_THREAD in debug builds; arming and
//    stopping the timers also while the thread does not run, like create_timer).
//  - OnNty* handlers: called by the SDK on its own threads. They only read the line state
//    and post tasks; a notification arriving while no started module exists (before
//    Initialize or after destruction) is dropped.
//  - SetDialSink, Initialize, Uninitialize: main thread, around the thread's life.
//
// Ownership: a Singleton, created by the main module and destroyed after its thread has
// been joined. The dial sink is not owned; it must outlive this module's thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "caas/caas.h"
#include "framework/QvTime.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/Singleton.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadMutex.h"
#include "contracts/VoiceLine.h"
#include "contracts/DialSink.h"

// Starts the voice SDK with its configuration folder "<executable dir>hwconfig" and
// registers the six notification handlers of ZURIModule. Called once by the main module
// before the modules are initialised.
void InitCaasSdk();
// The same with another configuration folder (tests run several SDKs side by side).
void InitCaasSdk(const std::string& configDir);

class ZURIModule : public DuRezoviz::CQvTaskTimerThread,
                   public DuRezoviz::Singleton<ZURIModule>,
                   public IVoiceLine {
public:
    ZURIModule();
    ~ZURIModule() override;

    // Where call events and account status go. Set before Initialize.
    void SetDialSink(IDialSink* sink) { m_dialSink.store(sink, std::memory_order_release); }

    bool Initialize();
    bool Uninitialize();

    // IVoiceLine: posting operations and getters.
    void Login(const std::string& account, const std::string& password, const std::string& display) override;
    void Logout() override;
    void Callout(const std::string& caller, const std::string& callee, double price, double money) override;
    void SendDtmf(const std::string& sessionId, const std::string& number) override;
    void CallInAccept(const std::string& caller, double price, double money) override;
    void CallOff(const std::string& number) override;
    LineState GetLineState() override;
    LineSnapshot GetLineSnapshot() override EXCLUDES(m_lineMutex);
    std::string GetPeerNumber() override;
    std::string GetDisplay() override;

    bool processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx> task) override;

    // SDK notification handlers (SDK threads). The argument is the SDK's field buffer.
    static void OnNtyUserStatusChanged(CAAS_XBUF buffer);
    static void OnNtyCallInvitation(CAAS_XBUF buffer);
    static void OnNtyCallStatusChanged(CAAS_XBUF buffer);
    static void OnNtyCallAlerting(CAAS_XBUF buffer);
    static void OnNtyCallConnected(CAAS_XBUF buffer);
    static void OnNtyCallTermed(CAAS_XBUF buffer);

    // The call-length limit in whole minutes for a balance and a price per minute: the
    // paid minutes (money / price, truncated) plus one. A price that is not a positive
    // finite number gives kUnpricedCallMinutes; the result is always within
    // 1..kMaxCallMinutes, so minutes x 60 s never overflows a 32-bit count.
    static int32_t CallLimitMinutes(double money, double price);
    static constexpr int32_t kUnpricedCallMinutes = 1440;       // one day
    static constexpr int32_t kMaxCallMinutes = 1440 * 365;     // one year

    // A digit string longer than this is refused whole: at one digit per kDtmfPauseMs a
    // string of 64 takes about 13 s to send.
    static constexpr size_t kMaxDtmfDigits = 64;
    // Digits waiting to go out, all strings together: a server that sends string after
    // string faster than they go out is refused beyond this.
    static constexpr size_t kMaxPendingDtmfDigits = 4 * kMaxDtmfDigits;
    // The pause after each DTMF digit before the next one goes out.
    static constexpr int64_t kDtmfPauseMs = 200;

    // Length of one minute of the call-length limit; 60 s unless a test shortens it.
    void SetMinuteLength(DuRezoviz::CQvTime t) { m_minuteLength.store(t.toMicroSeconds()); }

    // Module thread, called by the timers.
    void OnLoginTimer();
    void OnAccountTimer();
    void OnDtmfTimer();
    void StopLoginTimer();
    void StopAccountTimer();
    // Drops the digits not yet sent and stops the DTMF timer.
    void CancelDtmf();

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

    // False when the timer runs already.
    bool StartLoginTimer(int32_t seconds);
    void StartAccountTimer();
    void SendNextDtmfDigit();
    void ResetCall();
    void FinishCall();
    // The line as the account status makes it while no call holds it: idle when online,
    // invalid otherwise. A line held by a call keeps its state until the call has ended.
    void SetLineFromAccount() EXCLUDES(m_lineMutex);
    LineState AccountLine() const {
        return m_online ? LineState::LINE_IDLE : LineState::LINE_INVALID;
    }
    void Post(DuRezoviz::CQvTask* task);
    IDialSink* Sink() const { return m_dialSink.load(std::memory_order_acquire); }

    bool m_initialized = false;
    std::string m_account;
    std::string m_password;
    // Between Login and Logout: an account that is not online is logged in again by the
    // login timer, whatever took it offline.
    bool m_wantOnline = false;
    // The last status report said online (1, reason 0).
    bool m_online = false;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_loginTimer;
    // Line state, display and far number: written by the module thread, read by any thread.
    DuRezoviz::CQvThreadRecMutex m_lineMutex;
    LineState m_lineState GUARDED_BY(m_lineMutex) = LineState::LINE_INVALID;
    std::string m_display GUARDED_BY(m_lineMutex);
    std::string m_peerNumber GUARDED_BY(m_lineMutex);
    double m_price = 0.0;
    double m_money = 0.0;
    uint32_t m_callId = 0;
    std::string m_reportCallId;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_accountTimer;
    // DTMF digits still to send to the current call, one per firing of m_dtmfTimer, so
    // that other tasks (a hang-up, a logout, the exit) run between two digits.
    std::string m_dtmfPending;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_dtmfTimer;

    std::atomic<IDialSink*> m_dialSink{nullptr};
    std::atomic<int64_t> m_minuteLength{60 * 1000000LL};
};
