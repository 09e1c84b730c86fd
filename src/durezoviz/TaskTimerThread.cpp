#include "durezoviz/TaskTimerThread.h"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "durezoviz/Logger.h"
#include "durezoviz/Poller.h"
#include "framework/Mutex.h"

namespace DuRezoviz {

// ---------------------------------------------------------------- CQvThreadBase

CQvThreadBase::CQvThreadBase(const char* name, int /*param*/) : m_name(name ? name : "") {}

CQvThreadBase::~CQvThreadBase() {
    // A subclass must have ended and joined its thread; a thread left running here would
    // call into a destroyed object, and destroying a joinable std::thread aborts.
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
        else m_thread.join();
    }
}

int CQvThreadBase::start(int /*arg*/) {
    int expected = kNotStarted;
    if (!m_state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return -1;
    try {
        // The thread binds itself before run(): reading m_thread there would race with
        // the assignment below.
        m_thread = std::thread([this] {
            m_owner.Bind();
            run();
            m_owner.Unbind();
            m_state.store(kEnded, std::memory_order_release);
        });
    } catch (const std::exception&) {
        m_state.store(kNotStarted, std::memory_order_release);
        return -1;
    }
    return 0;
}

void CQvThreadBase::join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CQvThreadBase::sleep(const CQvTime& t) {
    if (t.toMicroSeconds() > 0) std::this_thread::sleep_for(std::chrono::microseconds(t.toMicroSeconds()));
}

// ---------------------------------------------------------------- CQvTaskTimerThread
//
// Timer bookkeeping (task thread only):
//   m_flagB  armed: between create_timer and destory_timer (or the firing of a one-shot);
//   m_flagA  the first firing is done, so the current wait is m_interval, not m_delay;
//   m_countFrom  monotonic start of the current wait; zero means "start it now".
// The armed timers sit in a multimap ordered by due time. A reset (m_countFrom set to
// zero by the module) cannot be seen from the map, so each pass scans the few armed
// timers for a zero m_countFrom and re-keys them.

namespace {

constexpr int64_t kDefaultIntervalUs = 1000000;  // an interval of 0 or below acts as 1 s

// What RunOnThread posts: run by the loop itself, never handed to processTask.
class ClosureTask : public CQvTask {
public:
    explicit ClosureTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
    int Execute() override {
        if (m_fn) m_fn();
        return 0;
    }

private:
    std::function<void()> m_fn;
};

int64_t currentWaitUs(const CQvTimer& t) {
    if (!t.m_flagA) {
        int64_t d = t.m_delay.toMicroSeconds();
        return d > 0 ? d : 0;
    }
    int64_t i = t.m_interval.toMicroSeconds();
    return i > 0 ? i : kDefaultIntervalUs;
}

}  // namespace

struct CQvTaskTimerThread::Impl {
    // Shared with posting threads.
    Mutex queueMutex;
    std::deque<SmartPtr<CQvTask>> queue GUARDED_BY(queueMutex);
    std::atomic<bool> wakePending{false};
    std::atomic<bool> terminating{false};
    SmartPtr<CQvTask> exitTask GUARDED_BY(queueMutex);
    Poller poller;

    // Set before start(), read by the loop only.
    IMonotonicClock* clock = &SteadyMonotonicClock();
    int clockListener = 0;  // the wake-up registered with a clock that jumps

    int64_t now() { return clock->now().toMicroSeconds(); }

    // Task thread only.
    std::multimap<int64_t, SmartPtr<CQvTimer>> timers;
    SocketHandle watched = kInvalidSocket;
    bool watchRead = false;
    bool watchWrite = false;

    void wake() {
        // One wake-up per batch of posts: the loop clears the flag before it takes the queue.
        if (!wakePending.exchange(true, std::memory_order_acq_rel)) poller.wake();
    }

    std::multimap<int64_t, SmartPtr<CQvTimer>>::iterator find(CQvTimer* t) {
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->second.get() == t) return it;
        return timers.end();
    }

    // Starts the waits of timers whose m_countFrom is zero (new or reset); returns the
    // earliest due time, or -1 when no timer is armed.
    int64_t rekey(int64_t now) {
        std::vector<SmartPtr<CQvTimer>> reset;
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->second->m_countFrom.isZero()) {
                reset.push_back(it->second);
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& t : reset) {
            t->m_countFrom = CQvTime(now);
            timers.emplace(now + currentWaitUs(*t), t);
        }
        return timers.empty() ? -1 : timers.begin()->first;
    }
};

// The wake-up handle is opened here, before any other thread can know the object, so that
// add_task from another thread never races with its creation.
CQvTaskTimerThread::CQvTaskTimerThread(const char* name, int param)
    : CQvThreadBase(name, param), m_impl(new Impl) {
    m_impl->poller.open();
}

CQvTaskTimerThread::~CQvTaskTimerThread() {
    terminate();
    join();
    if (m_impl->clockListener != 0) m_impl->clock->removeListener(m_impl->clockListener);
}

int CQvTaskTimerThread::start(int arg) {
    if (!m_impl->poller.open())
        CQvLogger::Error("[CQvTaskTimerThread] " + m_name + ": no wake-up handle, the loop falls back to 20 ms sleeps");
    return CQvThreadBase::start(arg);
}

void CQvTaskTimerThread::set_clock(IMonotonicClock* clock) {
    DC_ASSERT_ON_THREAD(!IsOnThread() && IsOnThreadOrNotRunning());
    Impl& d = *m_impl;
    if (d.clockListener != 0) d.clock->removeListener(d.clockListener);
    d.clock = clock ? clock : &SteadyMonotonicClock();
    // A clock that jumps wakes the loop, which then measures its waits again. The listener
    // goes before the Impl does (destructor above).
    Poller* poller = &d.poller;
    d.clockListener = d.clock->addListener([poller] { poller->wake(); });
}

bool CQvTaskTimerThread::processTask(SmartPtr<CQvTaskEx> task) { return !task.isNull(); }

void CQvTaskTimerThread::beforeProcessTask() {}

void CQvTaskTimerThread::afterProcessTask() {}

namespace {
// The task thread whose loop runs on this thread, if any.
thread_local const CQvTaskTimerThread* t_runningLoop = nullptr;
}  // namespace

void CQvTaskTimerThread::add_task(const SmartPtr<CQvTask>& task) {
    if (task.isNull()) return;
    {
        MutexLock g(m_impl->queueMutex);
        m_impl->queue.push_back(task);
    }
    // A post from the loop's own thread (a packet handed on from the socket poll, a
    // re-posted task) needs no wake-up: the loop looks at the queue before it blocks.
    if (t_runningLoop == this) return;
    m_impl->wake();
}

void CQvTaskTimerThread::RunOnThread(std::function<void()> fn) {
    add_task(SmartPtr<CQvTask>(new ClosureTask(std::move(fn))));
}

void CQvTaskTimerThread::create_timer(const SmartPtr<CQvTimer>& timer) {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    if (timer.isNull() || timer->m_flagB) return;  // already armed on this thread
    timer->m_flagB = true;
    timer->m_flagA = false;
    timer->m_countFrom = CQvTime();
    m_impl->timers.emplace(0, timer);  // re-keyed on the next pass
}

void CQvTaskTimerThread::destory_timer(const SmartPtr<CQvTimer>& timer) {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    if (timer.isNull()) return;
    auto it = m_impl->find(timer.get());
    if (it != m_impl->timers.end()) m_impl->timers.erase(it);
    timer->m_flagB = false;
}

void CQvTaskTimerThread::set_exit_task(const SmartPtr<CQvTask>& task) {
    // From outside only before terminate: after it the loop may already have taken (and
    // run) the old exit task, and the new one would be lost.
    DC_ASSERT_ON_THREAD(IsOnThread() || !m_impl->terminating.load(std::memory_order_acquire));
    MutexLock g(m_impl->queueMutex);
    m_impl->exitTask = task;
}

void CQvTaskTimerThread::terminate() {
    m_impl->terminating.store(true, std::memory_order_release);
    m_impl->poller.wake();
}

void CQvTaskTimerThread::watch_socket(SocketHandle s, bool readable, bool writable) {
    DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());
    m_impl->watched = s;
    m_impl->watchRead = readable;
    m_impl->watchWrite = writable;
}

void CQvTaskTimerThread::run() {
    Impl& d = *m_impl;
    t_runningLoop = this;
    auto stopping = [&d] { return d.terminating.load(std::memory_order_acquire); };
    // A callback that throws must not take the process down with it.
    auto guarded = [this](const char* what, auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            CQvLogger::Error("[CQvTaskTimerThread] " + m_name + ": " + what + " threw: " + e.what());
        } catch (...) {
            CQvLogger::Error("[CQvTaskTimerThread] " + m_name + ": " + what + " threw");
        }
    };

    std::deque<SmartPtr<CQvTask>> batch;
    while (!stopping()) {
        guarded("beforeProcessTask", [this] { beforeProcessTask(); });
        if (stopping()) break;

        // Timers due at the start of this pass, earliest first. Each is taken out of the map
        // before its OnTimer, so OnTimer may destroy (or re-create) it or any other timer
        // safely. A re-armed timer's next due time is always after passStart, so each timer
        // fires at most once per pass and a slow OnTimer cannot starve the tasks.
        const int64_t passStart = d.now();
        d.rekey(passStart);
        while (!d.timers.empty() && d.timers.begin()->first <= passStart && !stopping()) {
            SmartPtr<CQvTimer> t = d.timers.begin()->second;
            const int64_t due = d.timers.begin()->first;
            d.timers.erase(d.timers.begin());
            guarded("OnTimer", [&t] { t->OnTimer(); });
            const int64_t after = d.now();
            if (!t->m_flagB || d.find(t.get()) != d.timers.end()) {
                // destroyed or re-armed
            } else if (!t->m_repeat) {
                t->m_flagB = false;  // a one-shot is done
            } else {
                t->m_flagA = true;
                if (!t->m_countFrom.isZero()) {
                    // Keep the rhythm (next = this due + interval) unless the thread fell a
                    // whole interval behind; then count from now instead of firing in a burst.
                    const int64_t interval = currentWaitUs(*t);
                    const int64_t from = after - due >= interval ? after : due;
                    t->m_countFrom = CQvTime(from);
                    d.timers.emplace(from + interval, t);
                } else {
                    d.timers.emplace(0, t);  // reset inside OnTimer: counted from the next look
                }
            }
            // Timers armed or reset by this OnTimer (any timer's, a one-shot's too) are keyed
            // from now, so none of them is due again in this pass.
            d.rekey(after);
        }

        // Tasks queued up to now; a task posted meanwhile runs on the next pass.
        d.wakePending.store(false, std::memory_order_release);
        {
            MutexLock g(d.queueMutex);
            batch.swap(d.queue);
        }
        while (!batch.empty() && !stopping()) {
            SmartPtr<CQvTask> task = batch.front();
            batch.pop_front();
            SmartPtr<CQvTaskEx> ex = smart_dynamic_cast<CQvTaskEx>(task);
            // Only a task that is not a CQvTaskEx can be a closure: the common case pays nothing.
            if (ex.isNull()) {
                if (ClosureTask* closure = dynamic_cast<ClosureTask*>(task.get())) {
                    guarded("RunOnThread closure", [closure] { closure->Execute(); });
                    continue;
                }
            }
            guarded("processTask", [this, &ex] { processTask(ex); });
        }
        batch.clear();
        guarded("afterProcessTask", [this] { afterProcessTask(); });
        if (stopping()) break;

        // Block until the earliest of: a post, the next due timer, terminate, socket readiness.
        int64_t timeout = -1;
        bool queued;
        {
            MutexLock g(d.queueMutex);
            queued = !d.queue.empty();
        }
        const int64_t now = d.now();
        const int64_t nextDue = d.rekey(now);
        if (queued) timeout = 0;
        else if (nextDue >= 0) timeout = nextDue > now ? nextDue - now : 0;
        if (timeout != 0) {
            d.poller.wait(timeout, d.watched, d.watchRead, d.watchWrite);
            if (d.poller.watchLost()) {
                CQvLogger::Error("[CQvTaskTimerThread] " + m_name + ": watched socket is not open, no longer watched");
                d.watched = kInvalidSocket;
            }
        }
    }

    SmartPtr<CQvTask> exitTask;
    {
        MutexLock g(d.queueMutex);
        exitTask = d.exitTask;
        d.exitTask = nullptr;
    }
    if (!exitTask.isNull()) guarded("exit task", [&exitTask] { exitTask->Execute(); });
    // What is left is dropped here, on the thread, so tasks and timers die where they ran.
    for (auto& t : d.timers) t.second->m_flagB = false;
    d.timers.clear();
    batch.clear();
    std::deque<SmartPtr<CQvTask>> left;
    {
        MutexLock g(d.queueMutex);
        left.swap(d.queue);
    }
}

}  // namespace DuRezoviz
