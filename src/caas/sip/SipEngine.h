#pragma once
// SipEngine: the voice engine as a SIP softphone, on libre (every build).
//
// Threads: libre's main loop runs on the engine thread, blocked on its sockets and timers
// (epoll on Linux, select on Windows) and nothing else: no periodic wake-up but the SIP
// refresh and, in a call, the 20 ms media tick. The public operations only queue a request
// (EngineBase) and push a wake-up through libre's thread-safe message queue. Every libre
// object is created, used and freed on the engine thread only, and every function of the
// engine that touches one checks it.
//
// Parts: this engine owns libre's stack and loop, the wake-up queue (the one way in from
// other threads), the account's timer, the calls and their signalling (SIP sessions against
// the call table); SipRegistration is the account's link (REGISTER, its digest round,
// refresh, un-REGISTER, farewells); SipCall is one call's media (SDP, RTP, the tick, DTMF,
// recording).
//
// Registration (the account's status and its rules are AccountStatus's; SipRegistration is
// its link): Login registers sip:<account>@<sip_domain> at sip_registrar (the registrar
// and outbound proxy): online is 1/0; refused (401/403/407) 0/1; no answer within
// register_timeout, a transport failure, 408 or 503: 0/2; any other failure 0/4. A failed
// login leaves nothing behind: the next Login tries again. Once online, a keep-alive
// every keepalive_interval (STUN or OPTIONS over udp, the CRLF ping over tcp) checks the
// flow; a keep-alive unanswered, a stream broken, or a refresh that fails or cannot be sent
// reports 2/3, ends every call, and registers again after reconnect_interval, each further
// wait doubled up to register_retry_max and spread, until it succeeds (1/0), is refused
// (0/1) or Logout is called. Logout reports 4, unregisters, and reports 4 -> 0 on the
// registrar's answer or after unregister_timeout; the calls end (BYE) after that. The
// contact is the plain address and port (no GRUU) with this PC's instance id and reg-id.
//
// Calls: G.711 (PCMU, PCMA) with telephone-event; DTMF as RFC 2833 events or SIP INFO. A
// re-INVITE from the far party (hold, resume, session refresh) is answered and the call
// stays up; OPTIONS is answered 200. Incoming audio is taken from the address the far
// party's SDP names, or the one it latches to after the answer (RtpSourceGuard.h), and goes
// through a jitter buffer; ours goes to that address. SDP we cannot use (SdpCheck.h) is
// refused: 488 to an offer, ACK and BYE to an answer. Audio: a play file and recordings
// (file), the sound card (device) or silence (none). SIP and RTP bind to sip_bind only;
// with sip_bind = auto (NetWatch.h) SIP listens on
// the local address toward the registrar and RTP on every address, their Contact, Via and
// SDP naming that address, and a change of it moves SIP there, registers again at once and
// offers every connected call anew (a call that cannot move ends with CAAS_CAUSE_NET_LOST,
// its reason in the SDK log). After a sleep the account registers again at once and every
// connected call is offered anew, so that one its far party lost ends. A connected call that receives no RTP for
// rtp_timeout (not counted while the far party holds it) ends with our BYE and the cause
// CAAS_CAUSE_NET_LOST, its reason in the SDK log. An incoming call not answered within
// ring_timeout ends (480 to the caller), reported like one its caller gave up.
//
// Trust (PeerTrust.h): with accept_from = proxy, requests outside a call come only from the
// registrar's addresses (its host's, and those its REGISTER answers came from) and only for
// the account; a stranger's are answered 403 or dropped before any session or transaction is
// made for them, and over tcp a stranger's connection is closed as it is accepted (libre
// patch 0006); over tls every incoming connection is, the registrar's too: its requests
// come on the connection we opened to it (TlsTrust.h: TLS 1.2+, the registrar's
// certificate checked against tls_ca_file or the system's roots, its name against the
// registrar's host, sent as SNI; libre patch 0007). A registration whose certificate check
// failed fails with "TLS certificate check failed: <reason>". A message that cannot be answered is dropped whoever sent it. OPTIONS is
// answered without a transaction. The account's credentials answer only a challenge of the
// registrar's realm coming from the registrar; any other ends its request as refused. Each
// refusal is logged once per source and kind, then counted a minute at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "caas/EngineBase.h"
#include "caas/sip/CallFiguresBoard.h"

struct mqueue;

namespace caas {

class SipEngine : public EngineBase {
public:
    SipEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log);
    ~SipEngine() override;

    bool Start(std::string& error) override;
    bool CallFigures(uint32_t callId, media::CallFigures& out) override { return m_figures.Get(callId, out); }

    // Requests refused (403) and connections closed because they did not come from the
    // registrar or were not for the account, and requests dropped unanswered (malformed,
    // or a stranger's OPTIONS or ACK), since the engine started. Any thread.
    uint64_t RefusedRequests() const { return m_refused.load(std::memory_order_relaxed); }
    void Status(EngineStatus& out) override;
    uint64_t DroppedRequests() const { return m_dropped.load(std::memory_order_relaxed); }

    struct Core;  // the stack, the registration client, the calls: the engine thread's (SipEngine.cpp)

private:
    void Wake() override;
    // A notice of the system that the network changed: the engine probes its address toward
    // the registrar in its loop. Safe from any thread.
    void NetworkChanged();
    // The system woke up from sleep: the same as a sleep the engine saw itself.
    void SystemResumed() override;
    std::string ServiceNumber() const override { return m_account.Account(); }

    // The account's link and timer (AccountStatus's ports), on the engine thread.
    void Register(bool again) override;
    bool Unregister() override;
    void Leave() override;
    void Forget() override;
    void ArmTimer(int ms) override;
    void DisarmTimer() override;

    void DoCall(uint32_t id) override;
    void DoAccept(uint32_t id) override;
    void DoTerm(uint32_t id) override;
    void DoDtmf(uint32_t id, char digit) override;
    void HangUpDropped(uint32_t id) override;
    // Also keeps the next call's media ready while online (Core::KeepSpare).
    void StatusChanged(int oldStatus, int newStatus, int reason, const std::string& why) override;
    // Its media's figures are written and kept (SipCall::EndFigures).
    void CallEnding(uint32_t id) override;

    // The wake-up queue: set by the engine thread while its loop runs, used by any thread.
    Mutex m_wakeMutex;
    struct mqueue* m_wake GUARDED_BY(m_wakeMutex) = nullptr;

    // The calls' media figures: written by the engine thread, read by any.
    CallFiguresBoard m_figures;

    // Engine thread only.
    std::unique_ptr<Core> m_core;

    // Written by the engine thread, read by any.
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_dropped{0};
};

}  // namespace caas
