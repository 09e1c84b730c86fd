#pragma once
// KeepAlive: what keeps the registered account's flow to the registrar open and checked,
// as a plain state machine without a thread, a clock or a socket: it decides which
// keep-alive to use, when the next one goes, when an answer is too late, and what an
// answer's public address means. It acts through its ports (the three kinds of keep-alive
// the registration client can send, one timer, a random source, and the two outcomes that
// matter: the flow is lost, or our public address moved).
//
// Which keep-alive:
//   - a stream (tcp): the CRLF ping of the stream itself, whose pong time-out (10 s) and
//     the stream's close the stack watches; a failure comes as Failed.
//   - a datagram (udp): a STUN binding request first, as a probe, right after the
//     registration. The registrar has just answered the REGISTER on this flow, so it is
//     alive: an answer means it serves STUN on its SIP port (as an RFC 5626 registrar or
//     edge proxy does), and STUN binding requests keep the flow from then on (small, no
//     SIP transaction at the registrar, and their answer names our public address). No
//     answer within the answer time-out means it does not (most registrars answer nothing
//     to STUN unless told to), and OPTIONS requests to the registrar keep the flow instead:
//     every SIP server answers OPTIONS, whatever its status code, and the answer's Via
//     names our public address too. The answer is kept: later registrations go straight
//     to the kind found (a registrar that answers no STUN logs the probe as a bad packet,
//     which it should see once per client, not at every refresh), except that a STUN flow
//     that went silent is asked again at the next registration (the registrar may have
//     been replaced by one without STUN). A registrar's 2xx that would promise STUN
//     (Require: outbound) is not needed for any of it.
//   A keep-alive goes every interval, each wait drawn from 80-100 % of it so that a fleet
//   of agents does not ping in step; one without an answer within answerMs (or that
//   cannot be sent) is a lost flow at once.
//
// Public address: the one the registrar saw in the REGISTER's answer (its Via's received
// and rport) is the reference; a keep-alive answer that names another one means the NAT
// in front of us gave us a new mapping, and the registrar's binding points at the old one:
// AddressChanged (the client registers again at once), and the machine stops until it is
// started again by that registration.
//
// Thread rules: one thread drives it (the engine thread; a test's own); ports are called
// only from inside its operations. A port may not feed an event back in from inside.
//
// Ownership: the ports are not owned and must outlive the machine.
#include <cstdint>
#include <string>

namespace caas {

enum class KeepAliveKind {
    None,     // not running (interval 0, stopped, or waiting to be started)
    Crlf,     // the stream's CRLF ping
    Probe,    // a STUN binding request whose answer decides between Stun and Options
    Stun,     // STUN binding requests
    Options,  // OPTIONS requests
};
const char* KeepAliveName(KeepAliveKind kind);

class IKeepAlivePorts {
public:
    virtual ~IKeepAlivePorts() = default;
    // A STUN binding request (Probe and Stun) or an OPTIONS to the registrar over the
    // account's flow; its answer comes as Answered, a failure the port sees as Failed.
    // False: it cannot be sent.
    virtual bool SendStun() = 0;
    virtual bool SendOptions() = 0;
    // Starts the stream's own CRLF ping every intervalMs; false when it cannot start.
    virtual bool StartCrlf(int intervalMs) = 0;
    // Ends whatever keep-alive is on its way (a request, the stream's ping).
    virtual void StopSending() = 0;
    // The one timer: ArmTimer replaces any wait armed before; Timer() comes when it runs out.
    virtual void ArmTimer(int ms) = 0;
    virtual void DisarmTimer() = 0;
    virtual uint32_t Random() = 0;
    virtual void Log(const std::string& text) = 0;

    // The outcomes; the machine has stopped before either.
    virtual void FlowLost(const std::string& why) = 0;
    virtual void AddressChanged(const std::string& from, const std::string& to) = 0;
};

struct KeepAliveSettings {
    int intervalMs = 25000;  // 0: no keep-alive
    int answerMs = 5000;     // how long an answer may take (not the stream's pong: the stack's)
    bool stream = false;     // tcp
};

// The wait before the next keep-alive: intervalMs drawn from 80-100 % by random (0: 80 %,
// UINT32_MAX: all of it).
int KeepAliveWaitMs(int intervalMs, uint32_t random);

class KeepAlive {
public:
    KeepAlive(IKeepAlivePorts& ports, KeepAliveSettings settings);

    // A registration succeeded (the first, a refresh, a re-registration) and the registrar
    // saw us at publicAddress (empty: it did not say): the keep-alive starts again from
    // there, with that address as the reference (the probe first while the registrar's STUN
    // is not known).
    void Start(const std::string& publicAddress);
    // The registration ends (lost, logout, another account): nothing more goes out.
    void Stop();

    // ---- What comes back ----
    // An answer to the keep-alive of that kind (Stun: also the probe's), naming the public
    // address it saw (empty: none).
    void Answered(KeepAliveKind kind, const std::string& publicAddress);
    // The keep-alive on its way failed, or the flow broke (the stream's ping).
    void Failed(const std::string& why);
    void Timer();

    KeepAliveKind kind() const { return m_kind; }
    const std::string& PublicAddress() const { return m_reference; }

private:
    void Wait();
    void Lose(const std::string& why);
    bool Send();

    IKeepAlivePorts& m_ports;
    const KeepAliveSettings m_settings;
    KeepAliveKind m_kind = KeepAliveKind::None;
    enum class Stun { Unknown, Answers, Silent } m_stun = Stun::Unknown;  // the probe's verdict
    bool m_awaiting = false;  // a keep-alive (or the probe) is on its way, its answer timed
    std::string m_reference;  // our public address as the registrar sees it
};

}  // namespace caas
