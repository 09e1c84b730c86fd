#pragma once
// IVoiceEngine: what stands behind the CAAS_* functions. The C layer (CaasApi.cpp) checks
// arguments, allocates call IDs and turns engine events into the six notifications; an
// engine only talks to its network. Two engines: the voice switch client (SwitchEngine,
// every build) and a SIP softphone (sip/SipEngine, every build).
//
// Threads: every IVoiceEngine operation is safe from any thread and returns without
// waiting for the network. An engine runs its own thread between Start and Stop and calls
// its IEngineEvents on that thread only, one event at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "caas/EngineStatus.h"
#include "caas/HwConfig.h"
#include "caas/sip/CallStats.h"

namespace caas {

class SdkLog;

// Engine events; the C layer turns each into one notification.
class IEngineEvents {
public:
    virtual ~IEngineEvents() = default;
    // reasonText: the reason in words, as the SDK's log wrote it ("" when none).
    virtual void UserStatusChanged(int oldStatus, int newStatus, int reason, const std::string& serviceNumber,
                                   const std::string& reasonText) = 0;
    virtual void CallInvitation(uint32_t callId) = 0;
    virtual void CallStatusChanged(uint32_t callId, int state, int cause) = 0;
    virtual void CallAlerting(uint32_t callId) = 0;
    virtual void CallConnected(uint32_t callId) = 0;
    virtual void CallTermed(uint32_t callId) = 0;
};

// Call IDs: unsigned 32-bit, never 0, wrapping past 0. Safe from any thread.
class CallIdAllocator {
public:
    uint32_t Next() {
        uint32_t id;
        do {
            id = m_next.fetch_add(1, std::memory_order_relaxed);
        } while (id == 0);
        return id;
    }
    // For tests of the wrap-around.
    void SetNext(uint32_t next) { m_next.store(next); }

private:
    std::atomic<uint32_t> m_next{1};
};

class IVoiceEngine {
public:
    virtual ~IVoiceEngine() = default;

    // Starts the engine thread. False (with error) when it cannot run at all.
    virtual bool Start(std::string& error) = 0;
    // Ends the engine thread: unregisters without waiting for an answer, closes the
    // connection, joins. No event is delivered after it returns. Must not be called on the
    // engine thread.
    virtual void Stop() = 0;
    // From now on no event is delivered (shut-down has begun); requests still work.
    virtual void Mute() = 0;

    // Registers the account; the outcome comes as UserStatusChanged.
    virtual void Login(const std::string& account, const std::string& password) = 0;
    // Status 4, then 4 -> 0 when the switch confirms, or at once when not connected; the
    // calls end after the 0.
    virtual void Logout() = 0;

    // Places an outgoing call and returns its new call ID (never 0, not in use) at once;
    // a call that cannot be placed ends with CallTermed.
    virtual uint32_t Call(const std::string& number) = 0;
    virtual bool Accept(uint32_t callId) = 0;    // false: no such incoming call
    virtual bool Term(uint32_t callId) = 0;      // false: no such call
    virtual bool Dtmf(uint32_t callId, char digit) = 0;  // false: no such call
    virtual bool FarNumber(uint32_t callId, std::string& number) = 0;  // false: no such call
    // The dial session ID of a call, for the SDK log's lines of it; false: no such call.
    virtual bool TagCall(uint32_t /*callId*/, const std::string& /*session*/) { return false; }
    // The system woke up from sleep (its own notice): the engine checks that its account and
    // calls are still there. Nothing where the engine has nothing to check.
    virtual void SystemResumed() {}
    // What the engine tells the status query (EngineStatus.h): a copy taken under its
    // locks. Safe from any thread.
    virtual void Status(EngineStatus& out) { (void)out; }
    // The media figures of a call (CallStats.h): a running call's so far, or the last ended
    // call's final ones; callId 0: the newest running call, else the last ended. False when
    // the engine has none (the switch engine keeps none). Safe from any thread.
    virtual bool CallFigures(uint32_t callId, media::CallFigures& out) {
        (void)callId;
        (void)out;
        return false;
    }
};

// The engine the configuration names ("switch" or "sip"). Never null: an unusable
// configuration gives an engine whose logins fail with CAAS_REASON_NOT_CONFIGURED.
std::unique_ptr<IVoiceEngine> CreateVoiceEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log);

}  // namespace caas
