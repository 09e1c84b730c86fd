#pragma once
// Cond: a condition for Monitor. A signal wakes one thread that has called preWait()
// and is (or is about to be) in timedDowait(); a signal with no such thread is lost.
// preWait() must come before the caller releases its own lock, so that a signal made
// between that release and timedDowait() is not missed. Safe from any thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "framework/QvTime.h"

namespace DuRezoviz {

class Cond {
public:
    void signal();
    void broadcast();
    void preWait();
    // Waits at most t after preWait(); true when signalled, false when the time ran out.
    bool timedDowait(const CQvTime& t);

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    uint32_t m_waiters = 0;
    uint32_t m_wakeups = 0;
};

}  // namespace DuRezoviz
