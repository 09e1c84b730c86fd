#include "caas/sip/RtpSourceGuard.h"

namespace caas::media {

void RtpSourceGuard::SetPeer(RtpSource sdp, uint64_t nowMs) {
    if (!sdp.IsSet() || sdp == m_sdp) return;
    const bool moved = m_sdp.IsSet();
    m_sdp = sdp;
    if (!moved) return;
    m_latch = RtpSource();
    m_final = false;
    m_trialStart = nowMs;
}

void RtpSourceGuard::Up(uint64_t nowMs) {
    if (m_up) return;
    m_up = true;
    m_trialStart = nowMs;
}

bool RtpSourceGuard::SeenEarly(const RtpSource& s) const {
    for (size_t i = 0; i < m_earlyCount; ++i)
        if (m_early[i] == s) return true;
    return false;
}

// The most recent kEarlyKept of them: a stranger cycling through more ports than that gets
// one of them forgotten, which is then a source like any new one, and the SDP's address
// still takes the latch over from it in the trial.
void RtpSourceGuard::Remember(const RtpSource& s) {
    if (SeenEarly(s)) return;
    m_early[m_earlyNext] = s;
    m_earlyNext = (m_earlyNext + 1) % kEarlyKept;
    if (m_earlyCount < kEarlyKept) ++m_earlyCount;
}

void RtpSourceGuard::Latch(const RtpSource& s, bool final) {
    if (m_latch != s) ++m_stats.latches;
    m_latch = s;
    m_final = final;
}

bool RtpSourceGuard::Admit(RtpSource from, uint64_t nowMs) {
    bool heard = false;
    if (!from.IsSet()) {
        heard = false;
    } else if (!m_up) {
        heard = m_sdp.IsSet() && from == m_sdp;
        if (!heard) Remember(from);
    } else {
        // A clock seen going back counts as no time passed.
        const bool trialOver = nowMs >= m_trialStart && nowMs - m_trialStart >= kSettleMs;
        if (m_latch.IsSet() && !m_final && trialOver) m_final = true;
        if (m_final) {
            heard = from == m_latch;
        } else if (m_sdp.IsSet() && from == m_sdp) {
            Latch(from, true);
            heard = true;
        } else if (m_latch.IsSet()) {
            heard = from == m_latch;
        } else if (!SeenEarly(from) || trialOver) {
            Latch(from, trialOver);
            heard = true;
        }
    }
    ++(heard ? m_stats.admitted : m_stats.dropped);
    return heard;
}

}  // namespace caas::media
