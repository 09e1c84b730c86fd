#pragma once
// Monitor: lets one thread wait, with a time limit, until another thread notifies it.
// lock() zeroes the pending count; notify() (locked) counts one; unlock() signals the
// condition once per pending notification, then unlocks. timedWait() (locked) delivers
// pending notifications, then waits. A notification made before the wait starts is
// therefore not counted by the waiter.
#include <cstdint>

#include "framework/Cond.h"
#include "framework/QvTime.h"
#include "framework/ThreadMutex.h"

namespace DuRezoviz {

class Monitor {
public:
    void lock();
    void unlock();
    void notify();
    // true when woken by a notification, false when the time ran out.
    bool timedWait(const CQvTime& t);

    class Lock {
    public:
        explicit Lock(Monitor& m) : m_monitor(m) { m_monitor.lock(); }
        ~Lock() { m_monitor.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Monitor& m_monitor;
    };

private:
    Cond m_cond;
    CQvThreadMutex m_mutex;
    int32_t m_notifyCount = 0;
};

}  // namespace DuRezoviz
