#pragma once
// Test helpers around CQvTaskTimerThread::RunOnThread: run code on a task thread (where
// its thread-only functions may be called) and wait for it; move a ManualClock and wait
// until the loop has acted on the new time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "durezoviz/Clock.h"
#include "durezoviz/TaskTimerThread.h"

namespace tttest {

// Runs fn on th's task thread and waits until it has returned. False when it did not run
// within the limit (the loop was terminated, or is stuck); fn is then never run. On the
// task thread itself fn runs at once.
inline bool RunOnThreadAndWait(DuRezoviz::CQvTaskTimerThread& th, const std::function<void()>& fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (th.IsOnThread()) {
        fn();
        return true;
    }
    // Shared with the closure: a closure dropped or run late must not touch this frame.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
        std::function<void()> fn;
    };
    auto st = std::make_shared<State>();
    st->fn = fn;
    th.RunOnThread([st] {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> g(st->m);
            if (st->abandoned) return;  // the waiter gave up: its references may be gone
            f.swap(st->fn);
        }
        f();
        std::lock_guard<std::mutex> g(st->m);
        st->done = true;
        st->cv.notify_all();
    });
    std::unique_lock<std::mutex> g(st->m);
    if (st->cv.wait_for(g, limit, [&] { return st->done; })) return true;
    // Still running fn (fn was taken) means the closure owns it now: wait for it anyway,
    // since it may use our caller's frame.
    if (!st->fn) {
        st->cv.wait(g, [&] { return st->done; });
        return true;
    }
    st->abandoned = true;
    return false;
}

// Moves the clock forward by d and waits for one pass of th's loop that started after
// the move: every timer due by the new time has fired when it returns true.
inline bool AdvanceAndSettle(DuRezoviz::ManualClock& clock, DuRezoviz::CQvTaskTimerThread& th,
                             DuRezoviz::CQvTime d) {
    clock.Advance(d);
    // Due timers fire at the start of a pass, before its tasks. The first closure may
    // still land in a pass that read the clock just before the move; the second is posted
    // after the first has run, so it runs in a later pass, which read the moved clock.
    return RunOnThreadAndWait(th, [] {}) && RunOnThreadAndWait(th, [] {});
}

}  // namespace tttest
