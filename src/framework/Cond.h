#pragma once
// Cond: a condition for Monitor. A signal wakes one thread that has called preWait()
// and is (or is about to be) in timedDowait(); a signal with no such thread is lost.
// preWait() must come before the caller releases its own lock, so that a signal made
// between that release and timedDowait() is not missed. Safe from any thread.
#include <condition_variable>
#include <cstdint>

#include "framework/Mutex.h"
#include "framework/QvTime.h"
#include "framework/ThreadAnnotations.h"

namespace DuRezoviz {

class Cond {
public:
    void signal();
    void broadcast();
    void preWait();
    // Waits at most t after preWait(); true when signalled, false when the time ran out.
    bool timedDowait(const CQvTime& t);

private:
    Mutex m_m;
    std::condition_variable m_cv;
    uint32_t m_waiters GUARDED_BY(m_m) = 0;
    uint32_t m_wakeups GUARDED_BY(m_m) = 0;
};

}  // namespace DuRezoviz
