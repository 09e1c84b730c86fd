#include "framework/Monitor.h"

namespace DuRezoviz {

// lock, unlock and timedWait take m_mutex in one function and let go of it in another,
// which the analysis cannot follow; to it they are the monitor's acquire and release.
void Monitor::lock() NO_THREAD_SAFETY_ANALYSIS {
    m_mutex.Lock();
    m_notifyCount = 0;
}

void Monitor::notify() { ++m_notifyCount; }

void Monitor::unlock() NO_THREAD_SAFETY_ANALYSIS {
    // Deliver what was notified while locked; a signal with no waiter is lost.
    for (int32_t i = 0; i < m_notifyCount; ++i) m_cond.signal();
    m_mutex.Unlock();
}

bool Monitor::timedWait(const CQvTime& t) NO_THREAD_SAFETY_ANALYSIS {
    for (int32_t i = 0; i < m_notifyCount; ++i) m_cond.signal();
    // preWait before leaving the section: a notifier that locks after we leave signals
    // a waiter that is already counted, so its signal is not lost.
    m_cond.preWait();
    m_mutex.Unlock();
    bool woken = false;
    try {
        woken = m_cond.timedDowait(t);
    } catch (...) {
        m_mutex.Lock();
        m_notifyCount = 0;
        throw;
    }
    m_mutex.Lock();
    m_notifyCount = 0;
    return woken;
}

}  // namespace DuRezoviz
