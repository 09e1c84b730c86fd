#pragma once
// VoiceLineSession: the agent's voice account and its one line, as a plain state machine
// without a thread of its own. It holds the account (credentials, wanted online, online),
// the line (state, display, far party), the current call (call ID, price, balance, session
// ID), the DTMF digits still to send and which of the three timers run; it takes events
// (commands of the dial side, SDK notifications, timer expiries) and acts only through its
// ports: the voice SDK (IVoiceSdk), the timers (IVoiceTimers) and the dial sink.
//
// Thread rules: one thread drives a session (the voice module's task thread; a test's own
// thread). Every operation runs on that thread, except the line getters (LineState,
// Snapshot, PeerNumber, Display) and SetMinuteLength, which are safe from any thread.
// Ports are called only from inside the operations, on the driving thread, and never
// while the line lock is held (SDK threads take it while delivering notifications).
//
// Ownership: the ports and the dial sink are not owned and must outlive the session.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "contracts/DialSink.h"
#include "contracts/VoiceLine.h"
#include "durezoviz/RepeatLog.h"
#include "framework/QvTime.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadMutex.h"
#include "framework/TimerFlags.h"

// The three timers of the session, each with its own shape:
//  - Login: repeating; its first expiry comes at once, then one every interval.
//  - Account: one expiry, the interval after it is armed.
//  - Dtmf: repeating; its first expiry one interval after it is armed.
enum class VoiceTimer { Login = 0, Account = 1, Dtmf = 2 };

// Timer port. The session keeps track of which timers run: it calls Start only for a
// stopped timer and Stop only for a running one. The account timer counts as running
// from its Start to its Stop, its one expiry in between, so a call gets one limit.
class IVoiceTimers {
public:
    virtual ~IVoiceTimers() = default;
    virtual void Start(VoiceTimer timer, DuRezoviz::CQvTime interval) = 0;
    virtual void Stop(VoiceTimer timer) = 0;
    // The wall clock that call reports carry (CQvTime::now in the module).
    virtual DuRezoviz::CQvTime Now() = 0;
};

// Voice SDK port: the CAAS_* calls the line makes, one operation each (the login attempt
// is one operation: its options buffer, the configuration value and CAAS_UserLogin).
class IVoiceSdk {
public:
    virtual ~IVoiceSdk() = default;
    // One login attempt; true when CAAS_UserLogin accepted it.
    virtual bool UserLogin(const std::string& account, const std::string& password) = 0;
    virtual void UserSetCurUser(const std::string& account) = 0;
    virtual void UserLogout() = 0;
    // Places a call; its call ID, 0 when there is none.
    virtual uint32_t CallAudio(const std::string& number) = 0;
    virtual void CallAudioAccept(uint32_t callId) = 0;
    virtual void CallTerm(uint32_t callId) = 0;
    // digit: the DTMF character's code minus 48, as an 8-bit value.
    virtual void CallSendDtmf(uint32_t callId, uint8_t digit) = 0;
    // Names the call's session ID to the SDK, whose log then carries it in the call's lines.
    virtual void CallSetSessionId(uint32_t callId, const std::string& sessionId) = 0;
};

struct VoiceLineSettings {
    int loginInterval = 125;  // seconds between login attempts; 0 or below act as 1
};

// The line and the call that holds it, for the status query: one copy taken under the
// line lock.
struct LineStatus {
    LineState state = LineState::LINE_INVALID;
    std::string display;
    std::string peer;
    uint32_t sdkCallId = 0;          // the SDK's call ID of the call on the line; 0: none
    std::string sessionId;           // the dial session ID, once the call connected
    DuRezoviz::CQvTime connectedAt;  // wall clock: when the call connected; 0: not connected
};

class VoiceLineSession {
public:
    // The call-length limit in whole minutes for a balance and a price per minute: the
    // paid minutes (money / price, truncated) plus one. A price that is not a positive
    // finite number gives kUnpricedCallMinutes; the result is always within
    // 1..kMaxCallMinutes, so minutes x 60 s never overflows a 32-bit count.
    static int32_t CallLimitMinutes(double money, double price);
    static constexpr int32_t kUnpricedCallMinutes = 1440;    // one day
    static constexpr int32_t kMaxCallMinutes = 1440 * 365;  // one year

    // A digit string longer than this is refused whole: at one digit per kDtmfPauseMs a
    // string of 64 takes about 13 s to send.
    static constexpr size_t kMaxDtmfDigits = 64;
    // Digits waiting to go out, all strings together: a server that sends string after
    // string faster than they go out is refused beyond this.
    static constexpr size_t kMaxPendingDtmfDigits = 4 * kMaxDtmfDigits;
    // The pause after each DTMF digit before the next one goes out.
    static constexpr int64_t kDtmfPauseMs = 200;

    // newSessionId makes the session ID of a call that connects (a fresh UUID).
    VoiceLineSession(const VoiceLineSettings& settings, IVoiceSdk& sdk, IVoiceTimers& timers,
                     std::function<std::string()> newSessionId);
    VoiceLineSession(const VoiceLineSession&) = delete;
    VoiceLineSession& operator=(const VoiceLineSession&) = delete;

    // ---- any thread ----
    LineState GetLineState() const EXCLUDES(m_lineMutex);
    LineSnapshot GetLineSnapshot() const EXCLUDES(m_lineMutex);
    std::string GetPeerNumber() const EXCLUDES(m_lineMutex);
    std::string GetDisplay() const EXCLUDES(m_lineMutex);
    LineStatus GetLineStatus() const EXCLUDES(m_lineMutex);
    // Length of one minute of the call-length limit; 60 s unless a test shortens it. Read
    // when a call connects.
    void SetMinuteLength(DuRezoviz::CQvTime t) { m_minuteLength.store(t.toMicroSeconds()); }

    // ---- the driving thread ----
    // Where call events and account status go (not owned; null: nowhere). Before the
    // first event.
    void SetDialSink(IDialSink* sink) { m_sink = sink; }

    // Commands of the dial side.
    void OnLogin(const std::string& account, const std::string& password, const std::string& display);
    void OnLogout();
    void OnCallout(const std::string& caller, const std::string& callee, double price, double money);
    void OnSendDtmf(const std::string& sessionId, const std::string& number);
    void OnCallInAccept(const std::string& caller, double price, double money);
    void OnCallOff(const std::string& number);
    // SDK notifications, in the order the SDK delivered them.
    // reasonText: the reason in the words of the SDK's log. A status that tells of a failure
    // (a reason other than 0, or the link lost) is an Error line with the status and reason in
    // words and that text, once per cause: its repeats are counted and told when the cause
    // changes or the account is online again (durezoviz/RepeatLog.h).
    void OnUserStatus(int32_t oldStatus, int32_t newStatus, int32_t reason, const std::string& serviceNumber,
                      const std::string& reasonText = "");
    // An invitation let through while the line read idle.
    void OnCallIn(uint32_t callId, const std::string& farNumber);
    void OnAlerting(uint32_t callId);
    void OnCallConnected(uint32_t callId);
    void OnCallOver(uint32_t callId);
    void OnTimer(VoiceTimer timer);
    // The driving thread ends: every timer stops, the digits not sent yet are dropped.
    void OnExit();

private:
    // Timers
    void StartTimer(VoiceTimer timer, DuRezoviz::CQvTime interval);
    void StopTimer(VoiceTimer timer);
    bool TimerRunning(VoiceTimer timer) const { return m_timerRunning.Running(timer); }
    // False when the login timer runs already.
    bool StartLoginTimer();
    void StartAccountTimer();

    void OnLoginTimer();
    void OnDtmfTimer();
    void SendNextDtmfDigit();
    // Drops the digits not yet sent and stops the DTMF timer.
    void CancelDtmf();
    void ResetCall();
    void FinishCall();
    // The line as the account status makes it while no call holds it: idle when online,
    // invalid otherwise. A line held by a call keeps its state until the call has ended.
    void SetLineFromAccount() EXCLUDES(m_lineMutex);
    LineState AccountLine() const { return m_online ? LineState::LINE_IDLE : LineState::LINE_INVALID; }
    // Copies the current call's IDs (and when it connected) where the status query reads them.
    void PublishCall(DuRezoviz::CQvTime connectedAt) EXCLUDES(m_lineMutex);

    const VoiceLineSettings m_settings;
    IVoiceSdk& m_sdk;
    IVoiceTimers& m_timers;
    const std::function<std::string()> m_newSessionId;
    IDialSink* m_sink = nullptr;

    std::string m_account;
    std::string m_password;  // never logged
    // Between Login and Logout: an account that is not online is logged in again by the
    // login timer, whatever took it offline.
    bool m_wantOnline = false;
    DuRezoviz::CQvRepeatLog m_failureLog;  // the account's failures, module thread
    // The last status report said online (1, reason 0).
    bool m_online = false;
    // Line state, display and far number: written by the driving thread, read by any.
    mutable DuRezoviz::CQvThreadRecMutex m_lineMutex;
    LineState m_lineState GUARDED_BY(m_lineMutex) = LineState::LINE_INVALID;
    std::string m_display GUARDED_BY(m_lineMutex);
    std::string m_peerNumber GUARDED_BY(m_lineMutex);
    // The current call as the status query sees it (PublishCall).
    uint32_t m_statusCallId GUARDED_BY(m_lineMutex) = 0;
    std::string m_statusSessionId GUARDED_BY(m_lineMutex);
    DuRezoviz::CQvTime m_statusConnectedAt GUARDED_BY(m_lineMutex);
    double m_price = 0.0;
    double m_money = 0.0;
    uint32_t m_callId = 0;
    std::string m_reportCallId;
    // DTMF digits still to send to the current call, one per Dtmf expiry, so that other
    // events (a hang-up, a logout, the exit) come between two digits.
    std::string m_dtmfPending;
    DuRezoviz::TimerFlags<VoiceTimer, 3> m_timerRunning;
    std::atomic<int64_t> m_minuteLength{60 * 1000000LL};
};
