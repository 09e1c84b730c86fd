#pragma once
// EngineBase: what every engine shares between the callers' threads and its own thread:
// the request queue (filled from any thread, drained by the engine thread), the call
// table (call IDs, far numbers, states) with the one limit of calls held at once, each
// under its own short lock, and the engine thread's bookkeeping: ending calls and
// reporting their end once, dropping every call, and the account's status (AccountStatus,
// whose reports, log and calls to drop are ports of this class). The CAAS_* operations
// that only queue a request or read the table live here; an engine supplies the thread's
// body, the network, Wake(), the Do* handlers of the call requests and the account's link
// and timer.
//
// Threads: the public operations are safe from any thread. Everything protected is for
// the engine thread only unless it says otherwise. No lock is held while an event is
// delivered, so an event handler may call back into the engine.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "caas/AccountStatus.h"
#include "caas/HwConfig.h"
#include "caas/SdkLog.h"
#include "caas/VoiceEngine.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadCheck.h"

namespace caas {

using DuRezoviz::Mutex;
using DuRezoviz::MutexLock;

// Calls held at once, per engine; further invitations are turned down and further calls
// not placed. The switch engine holds all its calls on one connection: its limit only keeps
// a flood of invitations from growing the table. A SIP call holds a socket of its own (its
// RTP), and Windows' select() watches at most 64 sockets, the few of SIP and the wake-up
// queue among them.
constexpr size_t kMaxSwitchCalls = 64;
constexpr size_t kMaxSipCalls = 32;

class EngineBase : public IVoiceEngine, protected IAccountPorts {
public:
    // Asks the engine thread to stop and joins it (when it runs). The owner's thread only.
    void Stop() override;
    void Mute() override { m_muted = true; }
    void Login(const std::string& account, const std::string& password) override;
    void Logout() override;
    uint32_t Call(const std::string& number) override;
    bool Accept(uint32_t callId) override;
    bool Term(uint32_t callId) override;
    bool Dtmf(uint32_t callId, char digit) override;
    bool FarNumber(uint32_t callId, std::string& number) override;
    void Status(EngineStatus& out) override;
    // Stores the session ID in the call's record and logs it with the call's wire name.
    bool TagCall(uint32_t callId, const std::string& session) override;

protected:
    struct Request {
        enum Kind { Login, Logout, Call, Accept, Term, Dtmf, Stop } kind;
        uint32_t callId = 0;
        std::string a, b;  // account/password
        char digit = 0;
    };
    struct CallRec {
        uint32_t id = 0;
        std::string ref;  // the engine's own name for the call on its link, if any
        std::string number;
        bool incoming = false;
        bool accepted = false;
        int state = 0;  // CAAS_CALL_STATE_*
        std::string session;    // the dial session ID the caller reports the call under, once known
        std::string sipCallId;  // the SIP engine's Call-ID of the call (as received), for the log and the status query
    };

    EngineBase(const HwConfig& config, IEngineEvents& events, SdkLog& log, size_t maxCalls,
               AccountSettings account);

    // Starts the engine thread with body (the owner's thread, from Start). False, with
    // error, when no thread can be made.
    bool StartThread(std::function<void()> body, std::string& error);
    // Queues a request and wakes the engine thread (any thread).
    void Post(Request r);
    // Queues a request about a call in the table (an incoming one when incomingOnly);
    // false, and nothing queued, when there is no such call (any thread).
    bool PostForCall(Request::Kind kind, uint32_t callId, bool incomingOnly, char digit = 0);
    std::deque<Request> TakeRequests() EXCLUDES(m_queueMutex);
    // Runs one request other than Stop through the Do* handlers below.
    void Dispatch(const Request& r);
    // Wakes the engine thread from its wait (any thread).
    virtual void Wake() = 0;
    // The ref an outgoing call gets (none unless the engine names its calls; any thread).
    virtual std::string OutgoingRef(uint32_t /*id*/) const { return std::string(); }

    // The call requests, on the engine thread (login and logout go to m_account).
    virtual void DoCall(uint32_t id) = 0;
    virtual void DoAccept(uint32_t id) = 0;
    virtual void DoTerm(uint32_t id) = 0;
    virtual void DoDtmf(uint32_t id, char digit) = 0;

    // ---- The call table ----
    // A copy of the call's record; false when it is not in the table.
    bool GetCall(uint32_t id, CallRec& out);
    // The one check of the call limit: true when the table holds the engine's limit of
    // calls besides call except (0: none). Any thread.
    bool CallsFull(uint32_t except = 0) EXCLUDES(m_callsMutex);
    // An outgoing call that finds the table full ends (cause other) with its log line: true
    // then. Engine thread.
    bool NotPlacedWhenFull(uint32_t id, const std::string& number);
    // Takes an incoming call into the table (state incoming) under a new ID; 0 when the
    // table is full.
    uint32_t AddIncomingCall(const std::string& ref, const std::string& number);
    // Marks an incoming call answered, handing out its ref; false when there is no such
    // incoming call or it was answered already.
    bool MarkAccepted(uint32_t id, std::string* ref = nullptr);
    // Moves the call to state when allowed(record) holds; false (nothing changed) when it
    // does not or the call is gone. The caller reports the move (ReportCall).
    template <class Allowed>
    bool MoveCall(uint32_t id, int state, Allowed allowed) {
        MutexLock lock(m_callsMutex);
        auto it = m_calls.find(id);
        if (it == m_calls.end() || !allowed(it->second)) return false;
        it->second.state = state;
        return true;
    }
    // How a call hung up here ends: an invitation turned down is rejected, anything else
    // ends normally.
    static int TermCause(const CallRec& c);
    // Reports a call state: status changed (with cause), then the state's own notification
    // (invitation, alerting, connected or termed). Nothing while muted.
    void ReportCall(uint32_t id, int state, int cause);
    // Removes the call and reports its end, once: false when it was gone already. Its log
    // line names the cause and the call's IDs (CallTag).
    bool EndCall(uint32_t id, int cause);
    // " (dial session <id>, SIP Call-ID <id>)" with what is known of the call; "" when
    // nothing is (any thread).
    std::string CallTag(uint32_t id) EXCLUDES(m_callsMutex);
    static std::string TagOf(const CallRec& c);
    // Ends every call in the table with cause (a lost link, a logout, another account),
    // each reported before HangUpDropped lets the engine hang it up on its link.
    void DropCalls(int cause) override;
    virtual void HangUpDropped(uint32_t /*id*/) {}
    // A call is about to be reported ended (engine thread): its media's figures are final
    // before anyone hears of the end and asks for them.
    virtual void CallEnding(uint32_t /*id*/) {}

    // ---- The account (ports of m_account; the link and the timer are the engine's) ----
    void Log(bool error, const std::string& text) override;
    // Engine thread only: a generator seeded from the OS, so that the agents of a fleet
    // spread their retries differently.
    uint32_t Random() override;
    // The notification, unless muted.
    void StatusChanged(int oldStatus, int newStatus, int reason, const std::string& why) override;
    // Notes the SIP Call-ID of a call in the table, for its log lines (CallTag) and the
    // status query (any thread).
    void SetSipCallId(uint32_t id, const std::string& callId) EXCLUDES(m_callsMutex);
    // The service number reported with a status.
    virtual std::string ServiceNumber() const { return std::string(); }

    HwConfig m_config;
    IEngineEvents& m_events;
    SdkLog& m_log;
    std::atomic<bool> m_muted{false};
    Mutex m_queueMutex;
    std::deque<Request> m_queue GUARDED_BY(m_queueMutex);
    std::thread m_thread;  // Start/Stop: the owner's thread only
    // Bound by the engine thread when it starts: its "engine thread only" functions check
    // DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent()).
    DuRezoviz::ThreadChecker m_engineThread;

    // Call IDs of both directions; the table lock makes an ID in use get skipped.
    CallIdAllocator m_ids;
    // The call table: read by callers' threads (Accept/Term/Dtmf/FarNumber), written by
    // Call (caller's thread) and the engine thread.
    Mutex m_callsMutex;
    std::map<uint32_t, CallRec> m_calls GUARDED_BY(m_callsMutex);
    uint32_t NewCallId() REQUIRES(m_callsMutex);

    // The account's status: engine thread only.
    AccountStatus m_account;

    // What the status query reads (Status): the link's addresses and answers, published by
    // the engine thread's link code; the status reported last and the last failure,
    // written by StatusChanged and Log on the engine thread.
    LinkStatus m_link;
    Mutex m_statusMutex;
    int m_reportedStatus GUARDED_BY(m_statusMutex) = 0;
    int m_reportedReason GUARDED_BY(m_statusMutex) = 0;
    int m_failureReason GUARDED_BY(m_statusMutex) = 0;
    int64_t m_failureUs GUARDED_BY(m_statusMutex) = 0;
    std::string m_lastErrorLine GUARDED_BY(m_statusMutex);

private:
    std::mt19937 m_random{std::random_device{}()};
    bool FullLocked(uint32_t except) REQUIRES(m_callsMutex);
    void DoLogin(const std::string& account, const std::string& password);
    void DoLogout();

    const size_t m_maxCalls;
};

}  // namespace caas
