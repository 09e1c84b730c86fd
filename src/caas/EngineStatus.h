#pragma once
// EngineStatus: what the voice engine tells about itself for the status query: which
// engine, its peer and transport, the account's status as reported last, our addresses as
// the link sees them, when the peer last answered, the last failure, and the calls in the
// table. A plain copy, taken under the engine's locks (GetEngineStatus) on the caller's
// thread.
//
// LinkStatus: the part of it that the engine thread's link code (the registration client,
// the switch connection) publishes as it learns it. Safe from any thread; every operation
// takes its lock for one short copy.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

namespace caas {

// The steady clock in microseconds (the origin of CQvTime::monotonic as well).
int64_t SteadyMicros();

// The words for the CAAS_STATUS_* and CAAS_REASON_* values ("online", "refused by the
// registrar or switch"); "unknown" for any other value.
const char* UserStatusText(int status);
const char* ReasonText(int reason);

struct EngineCallStatus {
    uint32_t id = 0;
    bool incoming = false;
    int state = 0;          // CAAS_CALL_STATE_*
    std::string sipCallId;  // the SIP engine's Call-ID, when it knows it
    // Its media's quality so far (SIP engine, once media flows; CallStats.h)
    bool hasQuality = false;
    uint64_t sent = 0, received = 0, lost = 0, late = 0;
    double lossPercent = 0, jitterMs = 0;
    bool rttKnown = false;
    double rttMs = 0;
    double mos = 0, r = 0;
};

struct EngineStatus {
    bool running = false;   // an SDK runs (CAAS_SysInit succeeded)
    std::string engine;     // "switch" or "sip"
    bool configured = true; // false: voice.conf is unusable (configError)
    std::string configError;
    std::string peer;       // host:port of the switch or registrar
    std::string transport;  // "tcp" for the switch; udp, tcp or tls for SIP
    int status = 0;         // CAAS_STATUS_* reported last
    int reason = 0;         // with it
    std::string localAddress;   // ours on the link (empty: not known)
    std::string publicAddress;  // ours as the peer sees it (empty: not known)
    int64_t lastAnswerUs = 0;   // steady clock: the peer's last answer (registration or keep-alive); 0: none
    int lastFailureReason = 0;  // CAAS_REASON_* of the last failure (0: none yet)
    int64_t lastFailureUs = 0;  // steady clock: when it was reported
    std::string lastErrorLine;  // the SDK log's last error line
    uint64_t refusedRequests = 0;  // requests from strangers answered 403 (SIP engine)
    uint64_t droppedRequests = 0;  // messages from strangers, or that cannot be answered, dropped
    std::vector<EngineCallStatus> calls;
};

class LinkStatus {
public:
    void SetLocal(const std::string& address) {
        DuRezoviz::MutexLock lock(m_mutex);
        m_local = address;
    }
    void SetPublic(const std::string& address) {
        DuRezoviz::MutexLock lock(m_mutex);
        m_public = address;
    }
    // The peer answered (a registration, a keep-alive) just now.
    void Answered() {
        const int64_t now = SteadyMicros();
        DuRezoviz::MutexLock lock(m_mutex);
        m_answerUs = now;
    }
    // The link is gone: addresses and answer forgotten.
    void Clear() {
        DuRezoviz::MutexLock lock(m_mutex);
        m_local.clear();
        m_public.clear();
        m_answerUs = 0;
    }
    void CopyTo(EngineStatus& out) const {
        DuRezoviz::MutexLock lock(m_mutex);
        out.localAddress = m_local;
        out.publicAddress = m_public;
        out.lastAnswerUs = m_answerUs;
    }

private:
    mutable DuRezoviz::Mutex m_mutex;
    std::string m_local GUARDED_BY(m_mutex);
    std::string m_public GUARDED_BY(m_mutex);
    int64_t m_answerUs GUARDED_BY(m_mutex) = 0;
};

// The running SDK's engine status; false (out.running false) when no SDK runs. Any thread.
bool GetEngineStatus(EngineStatus& out);

}  // namespace caas
