#pragma once
// EngineBase: what every engine shares between the callers' threads and its own thread:
// the request queue (filled from any thread, drained by the engine thread) and the call
// table (call IDs, far numbers, states), each under its own short lock. The CAAS_*
// operations that only queue a request or read the table live here; an engine supplies
// the thread, the network and Wake().
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "caas/VoiceEngine.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadCheck.h"

namespace caas {

using DuRezoviz::Mutex;
using DuRezoviz::MutexLock;

class EngineBase : public IVoiceEngine {
public:
    void Mute() override { m_muted = true; }
    void Login(const std::string& account, const std::string& password) override;
    void Logout() override;
    uint32_t Call(const std::string& number) override;
    bool Accept(uint32_t callId) override;
    bool Term(uint32_t callId) override;
    bool Dtmf(uint32_t callId, char digit) override;
    bool FarNumber(uint32_t callId, std::string& number) override;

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
    };

    // Queues a request and wakes the engine thread.
    void Post(Request r);
    // Queues a request about a call in the table (an incoming one when incomingOnly);
    // false, and nothing queued, when there is no such call.
    bool PostForCall(Request::Kind kind, uint32_t callId, bool incomingOnly, char digit = 0);
    std::deque<Request> TakeRequests() EXCLUDES(m_queueMutex);
    // Mutes, asks the engine thread to stop and joins it.
    void StopThread();
    // Wakes the engine thread from its wait (any thread).
    virtual void Wake() = 0;
    // The ref an outgoing call gets (none unless the engine names its calls).
    virtual std::string OutgoingRef(uint32_t /*id*/) const { return std::string(); }

    std::atomic<bool> m_muted{false};
    Mutex m_queueMutex;
    std::deque<Request> m_queue GUARDED_BY(m_queueMutex);
    std::thread m_thread;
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
};

}  // namespace caas
