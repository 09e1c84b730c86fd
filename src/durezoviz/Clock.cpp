#include "durezoviz/Clock.h"

#include <utility>

namespace DuRezoviz {

namespace {

class SteadyClock : public IMonotonicClock {
public:
    CQvTime now() override { return CQvTime::monotonic(); }
};

}  // namespace

IMonotonicClock& SteadyMonotonicClock() {
    static SteadyClock* clock = new SteadyClock();  // never destroyed: threads may outlive statics
    return *clock;
}

CQvTime ManualClock::now() {
    MutexLock lock(m_mutex);
    return CQvTime(m_now);
}

int ManualClock::addListener(std::function<void()> moved) {
    MutexLock lock(m_mutex);
    const int id = m_nextId++;
    m_listeners.emplace(id, std::move(moved));
    return id;
}

void ManualClock::removeListener(int id) {
    MutexLock lock(m_mutex);
    m_listeners.erase(id);
}

void ManualClock::Advance(CQvTime d) {
    // The listeners run under the lock, so that removeListener waits for a call in flight.
    MutexLock lock(m_mutex);
    if (d.toMicroSeconds() > 0) m_now += d.toMicroSeconds();
    for (auto& l : m_listeners) l.second();
}

}  // namespace DuRezoviz
