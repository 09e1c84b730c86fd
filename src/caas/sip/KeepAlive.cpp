/*
 * Runs the keep-alive cycle as a state machine in which m_kind says what is being sent and
 * m_awaiting what the single timer means. Start picks a kind; for datagrams, Send and Wait then
 * alternate, driven by Timer and Answered. Failures end in Lose and a changed address in
 * AddressChanged, both after Stop. Only m_stun and m_reference outlive a Stop, so a later Start
 * can skip the probe.
 */
#include "caas/sip/KeepAlive.h"

#include <utility>

namespace caas {

const char* KeepAliveName(KeepAliveKind kind) {
    switch (kind) {
    case KeepAliveKind::None: return "none";
    case KeepAliveKind::Crlf: return "CRLF ping";
    case KeepAliveKind::Probe: return "STUN probe";
    case KeepAliveKind::Stun: return "STUN";
    case KeepAliveKind::Options: return "OPTIONS";
    }
    return "?";
}

// With 25000 ms the least wait is 20000, and random spreads the other 5000 on top. The product is
// taken in 64 bits because 5000 times a large 32-bit random would overflow an int.
int KeepAliveWaitMs(int intervalMs, uint32_t random) {
    if (intervalMs < 1) intervalMs = 1;
    const int64_t least = static_cast<int64_t>(intervalMs) * 4 / 5;
    return static_cast<int>(least + (intervalMs - least) * static_cast<int64_t>(random) / UINT32_MAX);
}

KeepAlive::KeepAlive(IKeepAlivePorts& ports, KeepAliveSettings settings)
    : m_ports(ports), m_settings(std::move(settings)) {}

void KeepAlive::Start(const std::string& publicAddress) {
    Stop();
    m_reference = publicAddress;
    if (m_settings.intervalMs <= 0) return;
    if (m_settings.stream) {
        m_kind = KeepAliveKind::Crlf;
        if (!m_ports.StartCrlf(m_settings.intervalMs)) Lose("the stream's ping does not start");
        return;
    }
    if (m_stun != Stun::Unknown) {
        m_kind = m_stun == Stun::Answers ? KeepAliveKind::Stun : KeepAliveKind::Options;
        Wait();
        return;
    }
    // A probe that cannot be sent leaves m_stun Unknown, so the next Start probes again.
    m_kind = KeepAliveKind::Probe;
    if (!Send()) {
        m_kind = KeepAliveKind::Options;  // no STUN to be had here now: OPTIONS, after the wait
        Wait();
    }
}

void KeepAlive::Stop() {
    if (m_kind != KeepAliveKind::None) {
        m_ports.StopSending();
        m_ports.DisarmTimer();
    }
    m_kind = KeepAliveKind::None;
    m_awaiting = false;
}

// m_awaiting is set only once the port has accepted the request; on false no timer is armed, and
// the caller must choose between Wait and Lose.
bool KeepAlive::Send() {
    const bool sent = m_kind == KeepAliveKind::Options ? m_ports.SendOptions() : m_ports.SendStun();
    if (!sent) return false;
    m_awaiting = true;
    m_ports.ArmTimer(m_settings.answerMs);
    return true;
}

void KeepAlive::Wait() {
    m_awaiting = false;
    m_ports.ArmTimer(KeepAliveWaitMs(m_settings.intervalMs, m_ports.Random()));
}

void KeepAlive::Lose(const std::string& why) {
    // This has to precede Stop, which resets m_kind to None.
    if (m_kind == KeepAliveKind::Stun) m_stun = Stun::Unknown;  // asked again next time
    Stop();
    m_ports.FlowLost(why);
}

void KeepAlive::Answered(KeepAliveKind kind, const std::string& publicAddress) {
    if (!m_awaiting) return;  // late, or nothing asked
    if (kind == KeepAliveKind::Stun && m_kind == KeepAliveKind::Probe) {
        m_kind = KeepAliveKind::Stun;
        m_stun = Stun::Answers;
        m_ports.Log("the registrar answers STUN: keep-alive by STUN binding requests");
    } else if (kind != m_kind) {
        return;  // an answer to a kind given up (the probe's, after its time ran out)
    }
    if (!publicAddress.empty() && !m_reference.empty() && publicAddress != m_reference) {
        const std::string from = m_reference;
        // The new reference is stored before the report, so PublicAddress already returns it
        // inside AddressChanged.
        m_reference = publicAddress;
        Stop();
        m_ports.AddressChanged(from, publicAddress);
        return;
    }
    if (m_reference.empty()) m_reference = publicAddress;
    Wait();
}

void KeepAlive::Failed(const std::string& why) {
    switch (m_kind) {
    case KeepAliveKind::None: return;
    case KeepAliveKind::Probe:
        // The probe's failure says nothing about the flow; OPTIONS will.
        if (!m_awaiting) return;
        // m_stun stays Unknown here, unlike after a time-out in Timer, so the next Start probes
        // again.
        m_kind = KeepAliveKind::Options;
        m_ports.StopSending();
        Wait();
        return;
    case KeepAliveKind::Crlf: Lose(why); return;
    case KeepAliveKind::Stun:
    case KeepAliveKind::Options:
        if (m_awaiting) Lose(why);
        return;
    }
}

void KeepAlive::Timer() {
    switch (m_kind) {
    case KeepAliveKind::None:
    case KeepAliveKind::Crlf: return;
    case KeepAliveKind::Probe:
        if (!m_awaiting) return;
        m_kind = KeepAliveKind::Options;
        m_stun = Stun::Silent;
        m_ports.StopSending();
        m_ports.Log("the registrar answers no STUN: keep-alive by OPTIONS");
        Wait();
        return;
    case KeepAliveKind::Stun:
    case KeepAliveKind::Options:
        // The same timer serves both halves of the cycle: with a request out its expiry means the
        // answer is too late, otherwise the wait is over and the next request is due.
        if (m_awaiting) {
            Lose(std::string("no answer to the ") + KeepAliveName(m_kind) + " keep-alive within " +
                 std::to_string(m_settings.answerMs) + " ms");
            return;
        }
        if (!Send()) Lose(std::string("the ") + KeepAliveName(m_kind) + " keep-alive cannot be sent");
        return;
    }
}

}  // namespace caas
