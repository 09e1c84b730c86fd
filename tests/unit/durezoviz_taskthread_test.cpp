// CQvTaskTimerThread: task order, timers (one-shot, repeating, reset, destroy from
// OnTimer), terminate with exit task, and the socket watch that wakes the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "durezoviz/TaskTimerThread.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "framework_test_util.h"

using namespace DuRezoviz;
using fwtest::steadyMs;
using fwtest::waitFor;

namespace {

// A task that carries code to run on the task thread (arming timers must happen there).
class FnTask : public CQvTaskEx {
public:
    explicit FnTask(std::function<void()> fn) : CQvTaskEx(100), m_fn(std::move(fn)) {}
    std::function<void()> m_fn;
};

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
        if (SmartPtr<FnTask> f = smart_dynamic_cast<FnTask>(task)) {
            lastTaskPass = passes.load();
            f->m_fn();
        } else if (SmartPtr<SeqTask> s = smart_dynamic_cast<SeqTask>(task)) {
            seen.emplace_back(s->m_poster, s->m_seq);
        }
        return true;
    }
    void beforeProcessTask() override {
        ++passes;
        if (before) before();
    }

    // Runs fn on the task thread and waits for it.
    void runOnThread(std::function<void()> fn) {
        std::atomic<bool> done{false};
        SmartPtr<FnTask> t(new FnTask([&] {
            fn();
            done = true;
        }));
        add_task(t);
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
    }

    std::mutex m;
    std::vector<std::pair<int, int>> seen;
    int nullTasks = 0;
    int lastTaskPass = 0;
    std::atomic<int> passes{0};
    std::function<void()> before;  // set before start
};

TEST(TaskThreadTest, TasksRunInPostingOrderFromSeveralThreads) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    constexpr int kPosters = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&th, p] {
            for (int i = 0; i < kEach; ++i) {
                SmartPtr<SeqTask> t(new SeqTask(p, i));
                th.add_task(t);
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

TEST(TaskThreadTest, TaskPostedFromProcessTaskRunsOnALaterPass) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::atomic<int> firstPass{0}, secondPass{0};
    SmartPtr<FnTask> outer(new FnTask([&] {
        firstPass = th.passes.load();
        SmartPtr<FnTask> inner(new FnTask([&] { secondPass = th.passes.load(); }));
        th.add_task(inner);
    }));
    th.add_task(outer);
    // No timer is armed: the second pass has to come from the post itself.
    ASSERT_TRUE(waitFor([&] { return secondPass.load() != 0; }, std::chrono::seconds(5)));
    EXPECT_GT(secondPass.load(), firstPass.load());
}

TEST(TaskThreadTest, OneShotTimerFiresOnceAfterItsDelay) {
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
    ASSERT_TRUE(waitFor([&] { return t->m_fired.load() == 1; }));
    EXPECT_GE(firedAt.load() - armedAt, 79);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(t->m_fired.load(), 1);
    th.runOnThread([&] {
        EXPECT_FALSE(t->m_flagB) << "a fired one-shot is no longer armed";
        th.destory_timer(t);  // harmless afterwards
    });
}

TEST(TaskThreadTest, RepeatingTimerFiresAtOnceThenEveryIntervalUntilDestroyed) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::vector<int64_t> times;
    std::atomic<int> destroyed{0};
    int64_t armedAt = 0;
    {
        SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(40), true, CQvTime(), [&](FnTimer* self) {
            times.push_back(steadyMs());
            if (times.size() == 5) th.destory_timer(self);  // destroy from its own OnTimer
        }));
        t->m_destroyed = &destroyed;
        th.runOnThread([&] {
            armedAt = steadyMs();
            th.create_timer(t);
        });
        ASSERT_TRUE(waitFor([&] { return t->m_fired.load() >= 5; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(t->m_fired.load(), 5);
        th.runOnThread([] {});  // the last OnTimer has returned: times is complete
    }
    // Our holder is gone and the thread let go of it when it was destroyed.
    EXPECT_EQ(destroyed.load(), 1);
    ASSERT_EQ(times.size(), 5u);
    EXPECT_LT(times[0] - armedAt, 2000);  // at once (generous bound)
    // Never early: the i-th repeat comes at least i intervals after the first firing.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[0], 40 * int64_t(i) - 1) << i;
}

TEST(TaskThreadTest, IntervalOfZeroActsAsOneSecond) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    SmartPtr<FnTimer> t(new FnTimer(CQvTime(), true, CQvTime(), [](FnTimer*) {}));
    th.runOnThread([&] { th.create_timer(t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int fired = t->m_fired.load();
    EXPECT_GE(fired, 1);
    EXPECT_LE(fired, 3);
    th.runOnThread([&] { th.destory_timer(t); });
}

TEST(TaskThreadTest, ResettingCountFromPostponesTheFiring) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::atomic<int64_t> lastReset{0}, firstFire{0};
    SmartPtr<FnTimer> watched(new FnTimer(CQvTime::seconds(1), true, CQvTime::seconds(1),
                                          [&](FnTimer*) {
                                              if (!firstFire) firstFire = steadyMs();
                                          }));
    // Resets the watched timer every 100 ms, 15 times (1.5 s: longer than its wait).
    SmartPtr<FnTimer> resetter(new FnTimer(CQvTime::milliSeconds(100), true, CQvTime::milliSeconds(100),
                                           [&](FnTimer* self) {
                                               watched->m_countFrom = CQvTime();
                                               lastReset = steadyMs();
                                               if (self->m_fired == 15) th.destory_timer(self);
                                           }));
    th.runOnThread([&] {
        th.create_timer(watched);
        th.create_timer(resetter);
    });
    ASSERT_TRUE(waitFor([&] { return firstFire.load() != 0; }));
    EXPECT_EQ(resetter->m_fired.load(), 15);
    // Every reset restarted the whole wait: no firing until 1 s after the last one.
    EXPECT_GE(firstFire.load() - lastReset.load(), 999);
    th.runOnThread([&] { th.destory_timer(watched); });
}

TEST(TaskThreadTest, SlowShortTimerDoesNotStarveTasks) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    // Each OnTimer takes longer than the interval: the timer is always due again.
    SmartPtr<FnTimer> t(new FnTimer(CQvTime::milliSeconds(1), true, CQvTime(),
                                    [](FnTimer*) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    th.runOnThread([&] { th.create_timer(t); });
    std::atomic<bool> ran{false};
    SmartPtr<FnTask> task(new FnTask([&] { ran = true; }));
    th.add_task(task);
    EXPECT_TRUE(waitFor([&] { return ran.load(); }, std::chrono::seconds(5)));
    th.runOnThread([&] { th.destory_timer(t); });
}

TEST(TaskThreadTest, OnTimerMayDestroyAnotherTimer) {
    TestThread th;
    ASSERT_EQ(th.start(0), 0);
    std::atomic<int> destroyed{0};
    SmartPtr<FnTimer> a, b;
    auto killOther = [&](FnTimer* self) {
        FnTimer* other = self == a.get() ? b.get() : a.get();
        SmartPtr<CQvTimer> o(other);
        th.destory_timer(o);
        th.destory_timer(SmartPtr<CQvTimer>(self));
    };
    a = new FnTimer(CQvTime::seconds(1), true, CQvTime(), killOther);
    b = new FnTimer(CQvTime::seconds(1), true, CQvTime(), killOther);
    a->m_destroyed = &destroyed;
    b->m_destroyed = &destroyed;
    th.runOnThread([&] {
        th.create_timer(a);
        th.create_timer(b);
        a = nullptr;  // the thread holds the only counts now
        b = nullptr;
    });
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 2; }));
    // Exactly one of them fired; the other was freed inside that OnTimer.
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

struct SocketPair {
    SocketHandle a = kInvalidSocket, b = kInvalidSocket;
    SocketPair() {
#ifdef _WIN32
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
        SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        SOCKET s = accept(l, nullptr, nullptr);
        closesocket(l);
        u_long nb = 1;
        ioctlsocket(s, FIONBIO, &nb);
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
#ifdef _WIN32
        WSACleanup();
#endif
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
    void sendB(const char* data, int n) { ::send(b, data, n, 0); }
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
