// CQvTaskTimerThread: task and closure order, timers (one-shot, repeating, reset, destroy
// from OnTimer) on a manual clock and on the real one, terminate with exit task, the
// thread rules and their checks, and the socket watch that wakes the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "durezoviz/Clock.h"
#include "durezoviz/Logger.h"
#include "durezoviz/TaskTimerThread.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "framework_test_util.h"
#include "support/Net.h"
#include "task_thread_test_util.h"

using namespace DuRezoviz;
using fwtest::steadyMs;
using fwtest::waitFor;
using tttest::AdvanceAndSettle;
using tttest::RunOnThreadAndWait;

namespace {

class SeqTask : public CQvTaskEx {
public:
    SeqTask(int poster, int seq) : CQvTaskEx(200), m_poster(poster), m_seq(seq) {}
    int m_poster, m_seq;
};

class PlainTask : public CQvTask {
public:
    int Execute() override { return 0; }
};

class FnTimer : public CQvTimer {
public:
    FnTimer(CQvTime interval, bool repeat, CQvTime delay, std::function<void(FnTimer*)> fn)
        : CQvTimer(interval, repeat, delay), m_fn(std::move(fn)) {}
    ~FnTimer() override {
        if (m_destroyed) ++*m_destroyed;
    }
    void OnTimer() override {
        ++m_fired;
        m_fn(this);
    }
    std::function<void(FnTimer*)> m_fn;
    std::atomic<int> m_fired{0};
    std::atomic<int>* m_destroyed = nullptr;
};

class ExitTask : public CQvTask {
public:
    explicit ExitTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
    int Execute() override {
        m_fn();
        return 0;
    }
    std::function<void()> m_fn;
};

// Counts its destructions: shows where and whether a dropped closure was released.
struct Token {
    explicit Token(std::atomic<int>& freed) : m_freed(freed) {}
    ~Token() { ++m_freed; }
    std::atomic<int>& m_freed;
};

class TestThread : public CQvTaskTimerThread {
public:
    TestThread() : CQvTaskTimerThread("Thread", 1024) {}
    ~TestThread() override {
        terminate();
        join();
    }

    bool processTask(SmartPtr<CQvTaskEx> task) override {
        std::lock_guard<std::mutex> g(m);
        if (task.isNull()) {
            ++nullTasks;
            return false;
        }
        if (SmartPtr<SeqTask> s = smart_dynamic_cast<SeqTask>(task)) seen.emplace_back(s->m_poster, s->m_seq);
        return true;
    }
    void beforeProcessTask() override {
        ++passes;
        if (before) before();
    }

    // Runs fn on the task thread and waits for it.
    void runOnThread(const std::function<void()>& fn) { ASSERT_TRUE(RunOnThreadAndWait(*this, fn)); }

    std::mutex m;
    std::vector<std::pair<int, int>> seen;  // (poster, sequence) of tasks and closures
    int nullTasks = 0;
    std::atomic<int> passes{0};
    std::function<void()> before;  // set before start
};

// ---------------------------------------------------------------- tasks and closures

TEST(TaskThreadTest, TasksAndClosuresRunInPostingOrderFromSeveralThreads) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    constexpr int kPosters = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&th, p] {
            // Even numbers as tasks through processTask, odd ones as closures.
            for (int i = 0; i < kEach; ++i) {
                if (i % 2 == 0) {
                    th.add_task(SmartPtr<SeqTask>(new SeqTask(p, i)));
                } else {
                    th.RunOnThread([&th, p, i] {
                        std::lock_guard<std::mutex> g(th.m);
                        th.seen.emplace_back(p, i);
                    });
                }
            }
        });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(th.m);
        return th.seen.size() == size_t(kPosters) * kEach;
    }));
    std::lock_guard<std::mutex> g(th.m);
    std::vector<int> next(kPosters, 0);
    for (const auto& s : th.seen) {
        ASSERT_EQ(s.second, next[s.first]) << "poster " << s.first << " out of order";
        ++next[s.first];
    }
    EXPECT_EQ(th.nullTasks, 0) << "a closure never reaches processTask";
}

TEST(TaskThreadTest, PlainTaskArrivesAsNullAndTaskIsFreedAfterDispatch) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    SmartPtr<PlainTask> plain(new PlainTask);
    th.add_task(plain);
    SmartPtr<SeqTask> seq(new SeqTask(7, 7));
    th.add_task(seq);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(th.m);
        return th.seen.size() == 1;
    }));
    std::lock_guard<std::mutex> g(th.m);
    EXPECT_EQ(th.nullTasks, 1);
    // Queue and dispatch let go of their counts: only our holders are left.
    EXPECT_TRUE(waitFor([&] { return plain->RefCount() == 1 && seq->RefCount() == 1; }));
}

TEST(TaskThreadTest, ClosureRunsOnTheTaskThreadAndOneItPostsRunsOnALaterPass) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::atomic<int> firstPass{0}, secondPass{0};
    std::atomic<bool> onThread{false}, innerOnThread{false};
    th.RunOnThread([&] {
        onThread = th.IsOnThread();
        firstPass = th.passes.load();
        th.RunOnThread([&] {
            innerOnThread = th.IsOnThread();
            secondPass = th.passes.load();
        });
    });
    // No timer is armed: the second pass has to come from the post itself.
    ASSERT_TRUE(waitFor([&] { return secondPass.load() != 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(onThread.load());
    EXPECT_TRUE(innerOnThread.load());
    EXPECT_GT(secondPass.load(), firstPass.load());
}

TEST(TaskThreadTest, ThrowingClosureIsLoggedAndTheLoopGoesOn) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::mutex m;
    std::vector<std::string> errors;
    const int id = CQvLogger::addObserver([&](CQvLogger::Level level, const std::string& line) {
        std::lock_guard<std::mutex> g(m);
        if (level == CQvLogger::LevelError) errors.push_back(line);
    });
    th.RunOnThread([] { throw std::runtime_error("closure failed"); });
    bool ranAfter = false;
    EXPECT_TRUE(RunOnThreadAndWait(th, [&] { ranAfter = true; }));
    CQvLogger::removeObserver(id);
    EXPECT_TRUE(ranAfter);
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("closure failed"), std::string::npos) << errors[0];
}

TEST(TaskThreadTest, ClosuresQueuedAtTerminateOrPostedAfterItAreDroppedNotRun) {
    std::atomic<int> ran{0}, freed{0};
    std::atomic<bool> freedOnThread{true};
    std::atomic<bool> release{false}, blocking{false};
    {
        TestThread th;
        ASSERT_EQ(th.start(0), 0);
        // Holds the loop inside a closure while more are queued behind it.
        th.RunOnThread([&] {
            blocking = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        ASSERT_TRUE(waitFor([&] { return blocking.load(); }));
        for (int i = 0; i < 3; ++i) {
            auto token = std::make_shared<Token>(freed);
            th.RunOnThread([token, &ran] { ++ran; });
        }
        th.terminate();
        release = true;
        th.join();
        EXPECT_EQ(ran.load(), 0);
        EXPECT_EQ(freed.load(), 3) << "dropped closures are released when the loop ends";

        // After the loop has ended: kept until the thread object goes, never run.
        th.RunOnThread([token = std::make_shared<Token>(freed), &ran] { ++ran; });
        EXPECT_EQ(freed.load(), 3);
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(freed.load(), 4);
}

// ---------------------------------------------------------------- thread rules

TEST(TaskThreadTest, OnThreadPredicatesFollowTheLoopsLife) {
    struct Case {
        const char* when;
        bool onThread, onThreadOrNotRunning;
    };
    std::vector<std::pair<std::string, std::pair<bool, bool>>> got;
    auto look = [&](const char* when, const TestThread& th) {
        got.push_back({when, {th.IsOnThread(), th.IsOnThreadOrNotRunning()}});
    };
    TestThread th;
    look("before start", th);
    ASSERT_EQ(th.start(0), 0);
    th.runOnThread([&] { look("on the task thread", th); });
    look("another thread while it runs", th);
    th.terminate();
    th.join();
    look("after the loop ended", th);

    const Case want[] = {
        {"before start", false, true},
        {"on the task thread", true, true},
        {"another thread while it runs", false, false},
        {"after the loop ended", false, true},
    };
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].first, want[i].when);
        EXPECT_EQ(got[i].second.first, want[i].onThread) << want[i].when;
        EXPECT_EQ(got[i].second.second, want[i].onThreadOrNotRunning) << want[i].when;
    }
}

TEST(TaskThreadTest, ThreadOnlyCallsAreAllowedBeforeStartOnTheThreadAndAfterTheEnd) {
    // None of these may trip the thread check (a debug build aborts if one does).
    TestThread th;
    SmartPtr<FnTimer> early(new FnTimer(CQvTime::seconds(3600), false, CQvTime::seconds(3600), [](FnTimer*) {}));
    th.create_timer(early);  // before start
    th.set_exit_task(SmartPtr<CQvTask>(new ExitTask([] {})));
    ASSERT_EQ(th.start(0), 0);
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::seconds(3600), false, CQvTime::seconds(3600), [](FnTimer*) {}));
    th.runOnThread([&] {
        th.create_timer(t);
        th.destory_timer(early);
        th.watch_socket(kInvalidSocket, false, false);
        th.set_exit_task(SmartPtr<CQvTask>(new ExitTask([] {})));
    });
    th.terminate();
    th.join();
    th.destory_timer(t);  // the owner, after the end
    th.watch_socket(kInvalidSocket, false, false);
    EXPECT_FALSE(t->m_flagB);
}

#if GTEST_HAS_DEATH_TEST && !defined(NDEBUG)
// The checks exist in builds without NDEBUG only (the release and Windows builds have none).
TEST(TaskThreadDeathTest, ThreadOnlyCallFromAnotherThreadWhileTheLoopRunsAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* function;
        std::function<void(TestThread&)> call;
    };
    const Case cases[] = {
        {"create_timer", [](TestThread& th) { th.create_timer(SmartPtr<CQvTimer>(new CQvTimer())); }},
        {"destory_timer", [](TestThread& th) { th.destory_timer(SmartPtr<CQvTimer>(new CQvTimer())); }},
        {"watch_socket", [](TestThread& th) { th.watch_socket(kInvalidSocket, false, false); }},
        {"set_exit_task",
         [](TestThread& th) {
             th.terminate();  // from outside only before terminate
             th.set_exit_task(SmartPtr<CQvTask>(new ExitTask([] {})));
         }},
        {"set_clock", [](TestThread& th) { th.set_clock(nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                TestThread th;
                th.start(0);
                th.runOnThread([] {});  // the loop runs
                c.call(th);
            },
            std::string(c.function) + ".*called on the wrong thread")
            << c.function;
    }
}
#endif

// ---------------------------------------------------------------- timers, manual clock
//
// The clock moves only when the test moves it, so every expectation is exact: a timer
// due at T has fired once the loop has looked at a time >= T, and not before.

class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        th.set_clock(&clock);
        ASSERT_EQ(th.start(0), 0);
    }
    void TearDown() override {
        th.terminate();
        th.join();
    }
    // Moves the clock by ms and lets the loop act on it.
    void advance(int64_t ms) { ASSERT_TRUE(AdvanceAndSettle(clock, th, CQvTime::milliSeconds(ms))); }
    // Runs fn on the task thread and lets that pass end: a timer armed or reset by fn
    // starts counting when the loop next looks at it, which must be before the clock moves.
    void onThread(const std::function<void()>& fn) {
        th.runOnThread(fn);
        th.runOnThread([] {});
    }
    void arm(const SmartPtr<FnTimer>& t) { onThread([&] { th.create_timer(t); }); }
    void disarm(const SmartPtr<FnTimer>& t) { onThread([&] { th.destory_timer(t); }); }

    ManualClock clock;  // outlives th
    TestThread th;
};

TEST_F(ManualClockTest, OneShotTimerFiresOnceExactlyAfterItsDelay) {
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(10), false, CQvTime::milliSeconds(80), [](FnTimer*) {}));
    arm(t);
    advance(79);
    EXPECT_EQ(t->m_fired.load(), 0);
    advance(1);
    EXPECT_EQ(t->m_fired.load(), 1);
    advance(10000);
    EXPECT_EQ(t->m_fired.load(), 1) << "a one-shot does not repeat";
    th.runOnThread([&] {
        EXPECT_FALSE(t->m_flagB) << "a fired one-shot is no longer armed";
        th.destory_timer(t);  // harmless afterwards
    });
}

TEST_F(ManualClockTest, RepeatingTimerFiresAtOnceThenEveryIntervalUntilItDestroysItself) {
    std::atomic<int> destroyed{0};
    {
        SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(40), true, CQvTime(), [&](FnTimer* self) {
            if (self->m_fired == 5) th.destory_timer(self);  // destroy from its own OnTimer
        }));
        t->m_destroyed = &destroyed;
        arm(t);
        advance(0);
        EXPECT_EQ(t->m_fired.load(), 1) << "a zero delay fires on the next pass";
        for (int i = 2; i <= 5; ++i) {
            advance(39);
            EXPECT_EQ(t->m_fired.load(), i - 1) << "early before firing " << i;
            advance(1);
            EXPECT_EQ(t->m_fired.load(), i) << "firing " << i;
        }
        advance(1000);
        EXPECT_EQ(t->m_fired.load(), 5);
    }
    // Our holder is gone and the thread let go of it when it was destroyed.
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ManualClockTest, IntervalOfZeroOrBelowActsAsOneSecond) {
    for (int64_t intervalMs : {0, -5}) {
        SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(intervalMs), true, CQvTime(), [](FnTimer*) {}));
        arm(t);
        advance(0);
        advance(999);
        EXPECT_EQ(t->m_fired.load(), 1) << intervalMs;
        advance(1);
        EXPECT_EQ(t->m_fired.load(), 2) << intervalMs;
        disarm(t);
    }
}

TEST_F(ManualClockTest, RepeatingTimerKeepsItsRhythmUnlessAWholeIntervalBehind) {
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(100), true, CQvTime::milliSeconds(100), [](FnTimer*) {}));
    arm(t);  // due at +100
    advance(130);
    EXPECT_EQ(t->m_fired.load(), 1);
    // 30 ms late: the next one keeps the rhythm (due at +200), it is not pushed to +230.
    advance(69);
    EXPECT_EQ(t->m_fired.load(), 1);
    advance(1);
    EXPECT_EQ(t->m_fired.load(), 2);
    // Three intervals behind: one firing, not a burst, and the count starts again then.
    advance(350);
    EXPECT_EQ(t->m_fired.load(), 3);
    advance(99);
    EXPECT_EQ(t->m_fired.load(), 3);
    advance(1);
    EXPECT_EQ(t->m_fired.load(), 4);
    disarm(t);
}

TEST_F(ManualClockTest, ResettingCountFromRestartsTheWholeWait) {
    SmartPtr<FnTimer> watched(new FnTimer(CQvTime::seconds(1), true, CQvTime::seconds(1), [](FnTimer*) {}));
    // Resets the watched timer on every firing, 100 ms apart: longer in all than its wait.
    SmartPtr<FnTimer> resetter(new FnTimer(CQvTime::milliSeconds(100), true, CQvTime::milliSeconds(100),
                                           [&](FnTimer* self) {
                                               watched->m_countFrom = CQvTime();
                                               if (self->m_fired == 15) th.destory_timer(self);
                                           }));
    onThread([&] {
        th.create_timer(watched);
        th.create_timer(resetter);
    });
    for (int i = 0; i < 15; ++i) advance(100);
    EXPECT_EQ(resetter->m_fired.load(), 15);
    EXPECT_EQ(watched->m_fired.load(), 0);
    // The last reset came 1.5 s in: the wait runs a full second from there.
    advance(999);
    EXPECT_EQ(watched->m_fired.load(), 0);
    advance(1);
    EXPECT_EQ(watched->m_fired.load(), 1);
    // A reset from outside OnTimer (a task on the thread) restarts it the same way.
    onThread([&] { watched->m_countFrom = CQvTime(); });
    advance(999);
    EXPECT_EQ(watched->m_fired.load(), 1);
    advance(1);
    EXPECT_EQ(watched->m_fired.load(), 2);
    disarm(watched);
}

TEST_F(ManualClockTest, OnTimerMayDestroyAnotherTimer) {
    std::atomic<int> destroyed{0};
    SmartPtr<FnTimer> a, b;
    auto killOther = [&](FnTimer* self) {
        FnTimer* other = self == a.get() ? b.get() : a.get();
        th.destory_timer(SmartPtr<CQvTimer>(other));
        th.destory_timer(SmartPtr<CQvTimer>(self));
    };
    a = new FnTimer(CQvTime::seconds(1), true, CQvTime(), killOther);
    b = new FnTimer(CQvTime::seconds(1), true, CQvTime(), killOther);
    a->m_destroyed = &destroyed;
    b->m_destroyed = &destroyed;
    onThread([&] {
        th.create_timer(a);
        th.create_timer(b);
        a = nullptr;  // the thread holds the only counts now
        b = nullptr;
    });
    advance(0);
    // Exactly one of them fired; the other was freed inside that OnTimer.
    EXPECT_EQ(destroyed.load(), 2);
    advance(5000);
    EXPECT_EQ(destroyed.load(), 2);
}

// A timer armed from inside another timer's OnTimer (a one-shot's too) counts its delay
// from then: it is not due in the pass that armed it.
TEST_F(ManualClockTest, TimerArmedInsideAnOnTimerCountsItsDelayFromThen) {
    for (bool firstRepeats : {false, true}) {
        SmartPtr<FnTimer> second(new FnTimer(CQvTime::milliSeconds(10), false, CQvTime::milliSeconds(500),
                                             [](FnTimer*) {}));
        SmartPtr<FnTimer> first(new FnTimer(CQvTime::seconds(60), firstRepeats, CQvTime(), [&](FnTimer* self) {
            th.create_timer(second);
            if (firstRepeats) th.destory_timer(SmartPtr<CQvTimer>(self));
        }));
        arm(first);
        advance(0);
        EXPECT_EQ(first->m_fired.load(), 1) << firstRepeats;
        EXPECT_EQ(second->m_fired.load(), 0) << firstRepeats << ": due at once, in the pass that armed it";
        advance(499);
        EXPECT_EQ(second->m_fired.load(), 0) << firstRepeats;
        advance(1);
        EXPECT_EQ(second->m_fired.load(), 1) << firstRepeats;
    }
}

TEST_F(ManualClockTest, MovingTheClockWakesAnIdleLoopByItself) {
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::seconds(3600), false, CQvTime::seconds(3600), [](FnTimer*) {}));
    arm(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int idlePasses = th.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(th.passes.load() - idlePasses, 2) << "an idle loop with a far timer blocks";
    // No task is posted: only the clock's own wake-up can make the loop look again.
    clock.Advance(CQvTime::seconds(3600));
    EXPECT_TRUE(waitFor([&] { return t->m_fired.load() == 1; }, std::chrono::seconds(5)));
}

TEST(ManualClockLifeTest, AThreadGoneBeforeItsClockIsNoLongerWoken) {
    ManualClock clock;
    {
        TestThread th;
        th.set_clock(&clock);
        ASSERT_EQ(th.start(0), 0);
        th.runOnThread([] {});
    }
    // The thread's wake-up left the clock with it (the sanitizer builds see a stale one).
    clock.Advance(CQvTime::seconds(1));
    EXPECT_EQ(clock.now(), CQvTime::seconds(1001));
}

// ---------------------------------------------------------------- timers, real clock

TEST(TaskThreadTest, OneShotTimerFiresAfterItsDelayOnTheRealClock) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::atomic<int64_t> firedAt{0};
    int64_t armedAt = 0;
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(10), false, CQvTime::milliSeconds(80),
                                    [&](FnTimer*) { firedAt = steadyMs(); }));
    th.runOnThread([&] {
        armedAt = steadyMs();
        th.create_timer(t);
    });
    // The loop blocks until the timer is due: nothing else wakes it.
    ASSERT_TRUE(waitFor([&] { return t->m_fired.load() == 1; }));
    EXPECT_GE(firedAt.load() - armedAt, 79);
    EXPECT_LE(th.passes.load(), 6) << "the wait is one block, not a tick";
}

TEST(TaskThreadTest, RepeatingTimerIsNeverEarlyOnTheRealClock) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::vector<int64_t> times;
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(40), true, CQvTime(), [&](FnTimer* self) {
        times.push_back(steadyMs());
        if (times.size() == 4) th.destory_timer(self);
    }));
    th.runOnThread([&] { th.create_timer(t); });
    ASSERT_TRUE(waitFor([&] { return t->m_fired.load() >= 4; }));
    th.runOnThread([] {});  // the last OnTimer has returned: times is complete
    ASSERT_EQ(times.size(), 4u);
    // The i-th repeat comes at least i intervals after the first firing.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[0], 40 * int64_t(i) - 1) << i;
}

TEST(TaskThreadTest, SlowShortTimerDoesNotStarveTasks) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    // Each OnTimer takes longer than the interval: the timer is always due again.
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(1), true, CQvTime(),
                                    [](FnTimer*) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    th.runOnThread([&] { th.create_timer(t); });
    std::atomic<bool> ran{false};
    th.RunOnThread([&] { ran = true; });
    EXPECT_TRUE(waitFor([&] { return ran.load(); }, std::chrono::seconds(5)));
    th.runOnThread([&] { th.destory_timer(t); });
}

TEST(TaskThreadTest, TerminateIsPromptWithALongTimerArmedAndRunsTheExitTask) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> exitOnThread{false};
    std::atomic<int> passesAtTerminate{0};
    {
        TestThread th;
        ASSERT_EQ(th.start(0), 0);
        SmartPtr<FnTimer> t(new FnTimer(CQvTime::seconds(3600), true, CQvTime::seconds(3600), [](FnTimer*) {}));
        t->m_destroyed = &destroyed;
        th.runOnThread([&] { th.create_timer(t); });
        t = nullptr;
        SmartPtr<ExitTask> exitTask(new ExitTask([&] { exitOnThread = th.isCurrentThread(); }));
        th.set_exit_task(exitTask);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t t0 = steadyMs();
        th.terminate();
        th.join();
        EXPECT_LT(steadyMs() - t0, 5000);
        EXPECT_TRUE(exitOnThread.load());
        EXPECT_EQ(destroyed.load(), 1) << "armed timers are released when the loop ends";
        passesAtTerminate = th.passes.load();
    }
    // An idle loop with one far timer made only a few passes (it blocks, it does not tick).
    EXPECT_LE(passesAtTerminate.load(), 5);
}

TEST(TaskThreadTest, TerminateBeforeStartAndJoinTwiceAreHarmless) {
    TestThread th;
    th.join();  // never started
    th.terminate();
    ASSERT_EQ(th.start(0), 0);
    th.join();
    th.join();
    EXPECT_NE(th.start(0), 0) << "a thread starts once";
}

// ---------------------------------------------------------------- socket watch

// A connected pair: a is watched (non-blocking), b is the far end. Windows has no
// socketpair: a loopback connection stands in, each step bounded so a missing peer fails
// the test instead of hanging it.
struct SocketPair {
    dctest::SocketInit net;  // outlives a and b
    SocketHandle a = kInvalidSocket, b = kInvalidSocket;
    SocketPair() {
#ifdef _WIN32
        SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
        SOCKET c = dctest::ConnectLoopback(ntohs(addr.sin_port), 5000);
        SOCKET s = c == INVALID_SOCKET ? INVALID_SOCKET : dctest::AcceptWithin(l, 5000);
        closesocket(l);
        if (s == INVALID_SOCKET) {
            dctest::CloseSock(c);
            return;
        }
        a = s;
        b = c;
#else
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
#endif
    }
    ~SocketPair() {
        closeA();
        closeB();
    }
    static void closeOne(SocketHandle& s) {
        if (s == kInvalidSocket) return;
#ifdef _WIN32
        closesocket(static_cast<SOCKET>(s));
#else
        ::close(s);
#endif
        s = kInvalidSocket;
    }
    void closeA() { closeOne(a); }
    void closeB() { closeOne(b); }
    void sendB(const char* data, int n) { dctest::SendAll(b, data, static_cast<size_t>(n), dctest::DeadlineIn(5000)); }
    // Reads what is there without blocking; returns the byte count.
    int drainA() {
        char buf[256];
        int total = 0;
        for (;;) {
#ifdef _WIN32
            int r = ::recv(static_cast<SOCKET>(a), buf, sizeof buf, 0);
#else
            int r = static_cast<int>(::recv(a, buf, sizeof buf, MSG_DONTWAIT));
#endif
            if (r <= 0) break;
            total += r;
        }
        return total;
    }
};

TEST(TaskThreadTest, WatchedSocketWakesTheLoopWhenBytesArrive) {
    SocketPair sp;
    ASSERT_NE(sp.a, kInvalidSocket);
    TestThread th;
    std::atomic<int> received{0};
    th.before = [&] { received += sp.drainA(); };  // the owner drains in beforeProcessTask
    ASSERT_EQ(th.start(0), 0);
    th.runOnThread([&] { th.watch_socket(sp.a, true, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int idlePasses = th.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(th.passes.load() - idlePasses, 2) << "idle loop with a quiet socket must block";

    sp.sendB("hello", 5);
    // No timer and no task: only the socket can wake the loop.
    ASSERT_TRUE(waitFor([&] { return received.load() == 5; }, std::chrono::seconds(5)));
    sp.sendB("again", 5);
    ASSERT_TRUE(waitFor([&] { return received.load() == 10; }, std::chrono::seconds(5)));
    th.runOnThread([&] { th.watch_socket(kInvalidSocket, false, false); });
}

TEST(TaskThreadTest, SocketClosedWhileWatchedDoesNotSpinTheLoop) {
    SocketPair sp;
    ASSERT_NE(sp.a, kInvalidSocket);
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    th.runOnThread([&] {
        th.watch_socket(sp.a, true, false);
        sp.closeA();  // owner error: closed without unwatching
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int p0 = th.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(th.passes.load() - p0, 2);
}

}  // namespace
