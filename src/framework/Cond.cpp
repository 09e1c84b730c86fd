#include "framework/Cond.h"

#include <chrono>

namespace DuRezoviz {

// m_waiters counts threads between preWait() and the end of timedDowait(); m_wakeups the
// signals handed to them and not yet taken. m_wakeups <= m_waiters always, so a signal
// with nobody waiting is lost, as documented.

void Cond::signal() {
    MutexLock g(m_m);
    if (m_wakeups < m_waiters) {
        ++m_wakeups;
        m_cv.notify_one();
    }
}

void Cond::broadcast() {
    MutexLock g(m_m);
    if (m_wakeups < m_waiters) {
        m_wakeups = m_waiters;
        m_cv.notify_all();
    }
}

void Cond::preWait() {
    MutexLock g(m_m);
    ++m_waiters;
}

bool Cond::timedDowait(const CQvTime& t) {
    MutexUniqueLock g(m_m);
    int64_t us = t.toMicroSeconds();
    if (us < 0) us = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    m_cv.wait_until(g.native(), deadline, [this]() REQUIRES(m_m) { return m_wakeups > 0; });
    const bool signalled = m_wakeups > 0;
    if (signalled) --m_wakeups;
    if (m_waiters > 0) --m_waiters;  // 0 only when preWait() was skipped
    return signalled;
}

}  // namespace DuRezoviz
