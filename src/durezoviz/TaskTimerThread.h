#pragma once
// CQvThreadBase and CQvTaskTimerThread: a thread that runs posted tasks in posting order
// and timers, and never spins.
//
// Thread rules (checked by DC_ASSERT_ON_THREAD in debug builds, see framework/ThreadCheck.h):
//  - add_task, RunOnThread, terminate: safe from any thread; all wake the loop at once.
//  - create_timer, destory_timer, watch_socket: called on the task thread itself, or by
//    the owner while no loop runs (before start(), or once the loop has ended).
//  - set_exit_task: on the task thread, or from any thread before terminate (the thread
//    that then calls terminate).
//  - set_clock: before start() only.
//  - processTask / beforeProcessTask / afterProcessTask run on the task thread.
//  - IsOnThread, IsOnThreadOrNotRunning: any thread; what a subclass (or an object the
//    thread owns) puts in DC_ASSERT_ON_THREAD for its own "task thread only" functions.
//
// One pass of the loop: beforeProcessTask(); due timers fire (OnTimer); queued tasks run
// one at a time through processTask (as SmartPtr<CQvTaskEx>; a plain CQvTask arrives as a
// null pointer), a closure posted by RunOnThread runs in its place in the same order;
// afterProcessTask(). When nothing is due the loop blocks until the earliest of: a task
// posted, a timer due, terminate, or readiness of the socket given to watch_socket.
// terminate() makes the loop run the exit task's Execute() and end.
//
// Ordering and ownership:
//  - Tasks run in posting order (one queue for all posting threads). A task posted while
//    the loop runs tasks (e.g. from processTask) runs on the next pass, which follows at
//    once. The queue owns one count of each task until it has been handed on.
//  - Timers: create_timer arms, destory_timer disarms; the thread holds a count of each
//    armed timer. The first firing comes m_delay after the thread next looks at the timer
//    (at once when zero), then every m_interval while m_repeat is set (an interval of 0 or
//    below acts as 1 second). Setting m_countFrom back to zero restarts the current wait
//    from the next pass. An OnTimer may destroy its own or any other timer, or create one.
//    Waits use the monotonic clock (SteadyMonotonicClock(), or the one given to set_clock:
//    a test's ManualClock makes timers fire when the test moves it). m_flagA/m_flagB are
//    the service's own bookkeeping (first firing done / armed).
//  - terminate() ends the loop after the task or timer running at that moment: tasks and
//    closures still queued are dropped (not run); the exit task runs on the thread; armed
//    timers are disarmed and released there. Whatever is posted after the loop has ended
//    is never run and is released with the thread object.
//  - A callback that throws is logged as an Error line and the loop goes on.
//
// Watched socket contract: the wait is level-triggered. While the watched socket is
// readable every wait returns at once, so the owner MUST drain it in beforeProcessTask
// (read until it would block, and close/unwatch on end of stream or error); likewise watch
// "writable" only while there is something queued to send. A socket that is closed while
// still watched is dropped from the watch (Error line) rather than spinning the loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/QvTime.h"
#include "durezoviz/Clock.h"
#include "durezoviz/Socket.h"
#include "framework/SharedObject.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "framework/ThreadCheck.h"

namespace DuRezoviz {

class CQvThreadBase {
public:
    CQvThreadBase(const char* name, int param);
    virtual ~CQvThreadBase();
    CQvThreadBase(const CQvThreadBase&) = delete;
    CQvThreadBase& operator=(const CQvThreadBase&) = delete;

    // Starts the thread, which calls run(). 0 on success; -1 when already started once.
    virtual int start(int arg);
    virtual void run() = 0;
    // Waits until run() has returned. Safe to call when never started or already joined.
    void join();
    // True on this object's thread while run() runs on it.
    bool isCurrentThread() const { return m_owner.IsCurrent(); }
    static void sleep(const CQvTime& t);

    // For DC_ASSERT_ON_THREAD (any thread):
    // the caller is this object's thread, running run();
    bool IsOnThread() const { return m_owner.IsCurrent(); }
    // the caller is this object's thread, or no thread of this object runs: start() has
    // not been called yet, or run() has returned (what it did is then visible to the
    // caller that saw it end). Owner-only state may then be touched by its owner.
    bool IsOnThreadOrNotRunning() const {
        return m_owner.IsCurrent() || m_state.load(std::memory_order_acquire) != kRunning;
    }

protected:
    std::string m_name;

private:
    enum State { kNotStarted, kRunning, kEnded };
    std::thread m_thread;
    std::atomic<int> m_state{kNotStarted};  // a thread object runs once
    ThreadChecker m_owner;                   // bound on the thread while run() runs
};

class CQvTaskTimerThread : public CQvThreadBase, public CQvSharedObject {
public:
    CQvTaskTimerThread(const char* name, int param);
    ~CQvTaskTimerThread() override;

    int start(int arg) override;
    void run() override;
    // Called for each queued task; the default returns task != null.
    virtual bool processTask(SmartPtr<CQvTaskEx> task);
    // Called on every pass of the loop, also when no task is queued.
    virtual void beforeProcessTask();
    virtual void afterProcessTask();

    void add_task(const SmartPtr<CQvTask>& task);
    // Runs fn on the task thread, in posting order with the tasks (it does not go through
    // processTask). Safe from any thread, the task thread included (it then runs on the
    // next pass). Dropped, not run, once terminate() has been called; fn is destroyed on
    // the task thread (or with the thread object when posted after the loop has ended).
    void RunOnThread(std::function<void()> fn);
    void create_timer(const SmartPtr<CQvTimer>& timer);
    void destory_timer(const SmartPtr<CQvTimer>& timer);
    void set_exit_task(const SmartPtr<CQvTask>& task);
    void terminate();

    // Also wake the loop when this socket is readable (and, if asked, writable).
    // kInvalidSocket stops watching. One socket at a time; task thread only.
    void watch_socket(SocketHandle s, bool readable, bool writable);

    // The clock timer waits are measured on; SteadyMonotonicClock() unless set. Before
    // start() only; not owned, it must outlive this object.
    void set_clock(IMonotonicClock* clock);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace DuRezoviz
