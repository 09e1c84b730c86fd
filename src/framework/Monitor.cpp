#include "framework/Monitor.h"

namespace DuRezoviz {

void Monitor::lock() {
    m_mutex.Lock();
    m_notifyCount = 0;
}

void Monitor::notify() { ++m_notifyCount; }

void Monitor::unlock() {
    // Deliver what was notified while locked; a signal with no waiter is lost.
    for (int32_t i = 0; i < m_notifyCount; ++i) m_cond.signal();
    m_mutex.Unlock();
}

bool Monitor::timedWait(const CQvTime& t) {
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
