/*
 * Holds the latest figures of running calls in a map and those of one ended call in a single slot,
 * with one mutex over both; Get copies them out, so nothing read depends on the lock afterwards.
 */
#include "caas/sip/CallFiguresBoard.h"

namespace caas {

void CallFiguresBoard::Put(uint32_t callId, const media::CallFigures& figures, bool ended) {
    DuRezoviz::MutexLock lock(m_mutex);
    if (!ended) {
        m_running[callId] = figures;
        m_newest = callId;
        return;
    }
    m_running.erase(callId);
    // The map is sorted by id, so this picks the highest id still running; 0 sends Get to the
    // ended call.
    if (m_newest == callId) m_newest = m_running.empty() ? 0 : m_running.rbegin()->first;
    m_lastEnded = callId;
    m_last = figures;
}

bool CallFiguresBoard::Get(uint32_t callId, media::CallFigures& out) const {
    DuRezoviz::MutexLock lock(m_mutex);
    if (callId == 0) callId = m_newest ? m_newest : m_lastEnded;
    if (callId == 0) return false;
    auto it = m_running.find(callId);
    if (it != m_running.end()) {
        out = it->second;
        return true;
    }
    if (callId != m_lastEnded) return false;
    out = m_last;
    return true;
}

}  // namespace caas
