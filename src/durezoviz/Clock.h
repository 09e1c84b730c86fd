#pragma once
// The monotonic clock a CQvTaskTimerThread measures its timer waits on.
//
//  - IMonotonicClock: now() (any thread). A clock that can jump (ManualClock) also tells
//    its listeners after every move, so that a loop blocked in a wait computed on the old
//    time looks again at once; a real clock never calls them.
//  - SteadyMonotonicClock(): the real one (CQvTime::monotonic(), a steady clock), the
//    default of every task thread.
//  - ManualClock: time moves only by Advance(); for tests that check timer behaviour
//    exactly instead of sleeping. Safe from any thread.
//
// A clock is not owned by the threads that use it: it must outlive them.
#include <cstdint>
#include <functional>
#include <map>

#include "framework/Mutex.h"
#include "framework/QvTime.h"
#include "framework/ThreadAnnotations.h"

namespace DuRezoviz {

class IMonotonicClock {
public:
    virtual ~IMonotonicClock() = default;
    // Any thread. Never goes backwards.
    virtual CQvTime now() = 0;
    // Registers a callback run after every move of a clock that jumps; returns its id
    // (0: this clock never jumps, nothing registered). The callback must be quick, may
    // run on any thread and must not call into the clock.
    virtual int addListener(std::function<void()> /*moved*/) { return 0; }
    // After it returns, the listener is not running and will not run again.
    virtual void removeListener(int /*id*/) {}
};

// The real steady clock; one shared instance.
IMonotonicClock& SteadyMonotonicClock();

class ManualClock : public IMonotonicClock {
public:
    // Starts at start (a non-zero origin: a zero time means "not counted yet" to timers).
    explicit ManualClock(CQvTime start = CQvTime::seconds(1000)) : m_now(start.toMicroSeconds()) {}

    CQvTime now() override EXCLUDES(m_mutex);
    int addListener(std::function<void()> moved) override EXCLUDES(m_mutex);
    void removeListener(int id) override EXCLUDES(m_mutex);

    // Moves the time forward by d (a negative d is ignored), then calls the listeners.
    void Advance(CQvTime d) EXCLUDES(m_mutex);

private:
    Mutex m_mutex;
    int64_t m_now GUARDED_BY(m_mutex);
    int m_nextId GUARDED_BY(m_mutex) = 1;
    std::map<int, std::function<void()>> m_listeners GUARDED_BY(m_mutex);
};

}  // namespace DuRezoviz
