#include "caas/sip/RtpWatch.h"

namespace caas::media {

void RtpWatch::Expect(bool due, uint64_t nowMs) {
    if (due && !m_due) m_since = nowMs;
    m_due = due;
}

void RtpWatch::Heard(uint64_t nowMs) { m_since = nowMs; }

bool RtpWatch::Expired(uint64_t nowMs) const {
    // A clock that seems to go back (it should not) counts as no time passed.
    return m_timeoutMs > 0 && m_due && nowMs > m_since && nowMs - m_since >= m_timeoutMs;
}

}  // namespace caas::media
