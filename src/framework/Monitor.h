#pragma once
// Monitor: lets one thread wait, with a time limit, until another thread notifies it.
// lock() zeroes the pending count; notify() (locked) counts one; unlock() signals the
// condition once per pending notification, then unlocks. timedWait() (locked) delivers
// pending notifications, then waits. A notification made before the wait starts is
// therefore not counted by the waiter.
#include <cstdint>

#include "framework/Cond.h"
#include "framework/QvTime.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadMutex.h"

namespace DuRezoviz {

// To the thread-safety analysis the monitor is a lock: notify() and timedWait() need it
// held (timedWait lets go of it while it waits and takes it back before it returns).
class CAPABILITY("monitor") Monitor {
public:
    void lock() ACQUIRE();
    void unlock() RELEASE();
    void notify() REQUIRES(this);
    // true when woken by a notification, false when the time ran out.
    bool timedWait(const CQvTime& t) REQUIRES(this);

    class SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(Monitor& m) ACQUIRE(m) : m_monitor(m) { m_monitor.lock(); }
        ~Lock() RELEASE() { m_monitor.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Monitor& m_monitor;
    };

private:
    Cond m_cond;
    // Held exactly while the monitor is (the monitor's own lock and unlock are the
    // analysis's view of it).
    CQvThreadMutex m_mutex;
    int32_t m_notifyCount = 0;  // under m_mutex
};

}  // namespace DuRezoviz
