// CQvThreadMutex TryLock rule, Cond and Monitor notification counting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/Cond.h"
#include "framework/Monitor.h"
#include "framework/ThreadMutex.h"
#include "framework_test_util.h"

using namespace DuRezoviz;

namespace {

// The lock tests below drive CQvThreadMutex by hand: recursive entries, a TryLock that
// succeeds without a new entry, a lock held in one place and let go in another. Clang's
// thread-safety analysis models none of that, so it is off for them (and only them).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

bool tryLockFromOtherThread(CQvThreadMutex& m) {
    bool got = false;
    std::thread t([&] {
        got = m.TryLock();
        if (got) m.Unlock();
    });
    t.join();
    return got;
}

TEST(ThreadMutexTest, TryLockRule) {
    CQvThreadMutex m;
    // Free: TryLock takes it.
    ASSERT_TRUE(m.TryLock());
    EXPECT_FALSE(tryLockFromOtherThread(m));
    // Already held by this thread: true, but the hold count stays 1 ...
    EXPECT_TRUE(m.TryLock());
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
    // ... so one Unlock frees it for others.
    EXPECT_TRUE(tryLockFromOtherThread(m));

    // Recursive Lock counts every entry.
    m.Lock();
    m.Lock();
    m.Unlock();
    EXPECT_FALSE(tryLockFromOtherThread(m));
    m.Unlock();
    EXPECT_TRUE(tryLockFromOtherThread(m));
}

TEST(ThreadMutexTest, TryLockFailsWhileAnotherThreadHolds) {
    CQvThreadMutex m;
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        m.Lock();
        held = true;
        fwtest::waitFor([&] { return release.load(); });
        m.Unlock();
    });
    ASSERT_TRUE(fwtest::waitFor([&] { return held.load(); }));
    EXPECT_FALSE(m.TryLock());
    release = true;
    owner.join();
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

TEST(CondTest, SignalWithoutWaiterIsLost) {
    Cond c;
    c.signal();
    c.broadcast();
    c.preWait();
    EXPECT_FALSE(c.timedDowait(CQvTime::milliSeconds(30)));
}

TEST(MonitorTest, NotificationsBeforeTheWaitAreNotCounted) {
    Monitor mon;
    std::thread notifier([&] {
        Monitor::Lock l(mon);
        mon.notify();
        mon.notify();
    });
    notifier.join();
    Monitor::Lock l(mon);
    const int64_t t0 = fwtest::steadyMs();
    EXPECT_FALSE(mon.timedWait(CQvTime::milliSeconds(200)));
    EXPECT_GE(fwtest::steadyMs() - t0, 190);  // ran to its limit
}

TEST(MonitorTest, NotificationDuringTheWaitWakesWithTrue) {
    Monitor mon;
    std::atomic<bool> locked{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        Monitor::Lock l(mon);
        locked = true;
        result = mon.timedWait(CQvTime::seconds(20)) ? 1 : 0;
    });
    ASSERT_TRUE(fwtest::waitFor([&] { return locked.load(); }));
    {
        // Gets the lock only once the waiter has left it inside timedWait.
        Monitor::Lock l(mon);
        mon.notify();
    }
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(MonitorTest, TimeOutGivesFalseAndLockIsHeldAgain) {
    Monitor mon;
    mon.lock();
    EXPECT_FALSE(mon.timedWait(CQvTime::milliSeconds(20)));
    std::atomic<bool> got{true};
    std::thread other([&] {
        // The waiter holds the monitor again after timedWait; a notifier must block.
        got = false;
        mon.lock();
        got = true;
        mon.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    mon.unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
