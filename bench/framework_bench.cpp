// Task thread figures:
//  - post-to-dispatch latency of an idle CQvTaskTimerThread (median, p99), against a plain
//    condition-variable hand-over between two threads measured in the same run;
//  - CPU time of a task thread with one 6-second repeating timer over 10 s (goal < 0.05 s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "durezoviz/TaskTimerThread.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"

using namespace DuRezoviz;
using Clock = std::chrono::steady_clock;

namespace {

// With 20000 samples the p99 index is 19800, so 200 values lie at or above it and a single outlier
// cannot set the figure.
constexpr int kSamples = 20000;

struct Figures {
    double median = 0, p99 = 0;
};
Figures g_task, g_cv;

// Sorts the caller's vector in place and turns nanoseconds into microseconds. The vector must not
// be empty, since both figures index into it: 20000 samples give elements 10000 and 19800.
Figures summarise(std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    Figures f;
    f.median = ns[ns.size() / 2] / 1000.0;
    f.p99 = ns[ns.size() * 99 / 100] / 1000.0;
    return f;
}

// The sender waits for this acknowledgement before the next sample, so every post finds
// the receiver blocked: the figure is the wake-up path, not queueing.
struct Ack {
    std::mutex m;
    std::condition_variable cv;
    // Remembers a set() that comes before wait(), which would otherwise block on a notification
    // already gone. wait() clears it again, so each sample needs its own set().
    bool done = false;
    void set() {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return done; });
        done = false;
    }
};

class StampTask : public CQvTaskEx {
public:
    StampTask() : CQvTaskEx(1) {}
    Clock::time_point posted;
};

class LatencyThread : public CQvTaskTimerThread {
public:
    LatencyThread() : CQvTaskTimerThread("Thread", 1024) {}
    // The thread has to be stopped here, while lastNs and ack still exist, because processTask
    // writes to both.
    ~LatencyThread() override {
        terminate();
        join();
    }
    bool processTask(SmartPtr<CQvTaskEx> task) override {
        if (task.isNull()) return false;
        SmartPtr<StampTask> s = smart_dynamic_cast<StampTask>(task);
        // The clock is read before ack.set(), so the acknowledgement is not part of the figure.
        // lastNs needs no lock of its own: it is written before set() and read after wait(), and
        // the mutex inside Ack orders the two.
        lastNs = std::chrono::duration<double, std::nano>(Clock::now() - s->posted).count();
        ack.set();
        return true;
    }
    double lastNs = 0;
    Ack ack;
};

void BM_TaskPostToDispatch(benchmark::State& state) {
    LatencyThread th;
    th.start(0);
    std::vector<double> ns;
    ns.reserve(kSamples);
    for (auto _ : state) {
        ns.clear();
        for (int i = 0; i < kSamples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));  // let it block again
            SmartPtr<StampTask> t(new StampTask);
            // Stamped after the allocation, which therefore stays out of the latency, and before
            // add_task, because processTask reads it.
            t->posted = Clock::now();
            th.add_task(t);
            th.ack.wait();
            ns.push_back(th.lastNs);
        }
    }
    g_task = summarise(ns);
    state.counters["median_us"] = g_task.median;
    state.counters["p99_us"] = g_task.p99;
}

void BM_CondVarHandOver(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, stop = false;
    Clock::time_point posted;
    double lastNs = 0;
    Ack ack;
    // The lambda works on this function's locals by reference, so the receiver must be joined
    // before the function returns.
    std::thread receiver([&] {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            // Waiting releases m, which lets the sender in; the predicate also covers a post or
            // stop that was set before the receiver got here.
            cv.wait(g, [&] { return ready || stop; });
            if (stop) return;
            ready = false;
            lastNs = std::chrono::duration<double, std::nano>(Clock::now() - posted).count();
            ack.set();
        }
    });
    std::vector<double> ns;
    ns.reserve(kSamples);
    for (auto _ : state) {
        ns.clear();
        for (int i = 0; i < kSamples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            {
                std::lock_guard<std::mutex> g(m);
                // Stamped under the lock, so the figure covers the unlock, the notify and the
                // wake-up. Holding m also makes the new value visible to the receiver.
                posted = Clock::now();
                ready = true;
            }
            cv.notify_one();
            ack.wait();
            ns.push_back(lastNs);
        }
    }
    {
        // Setting stop under m keeps it from slipping in between the receiver's predicate check
        // and its sleep, where the notification would be lost and join() would hang.
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_one();
    receiver.join();
    g_cv = summarise(ns);
    state.counters["median_us"] = g_cv.median;
    state.counters["p99_us"] = g_cv.p99;
}

// User plus system time of the whole process, all threads together, so only differences are
// useful. For example, 1 s 250000 us user and 0 s 500000 us system give 1.75.
double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Negative means the idle case has not run; 0 is a valid result, which is why main tests for >= 0.
double g_idleCpu = -1;

class IdleThread : public CQvTaskTimerThread {
public:
    IdleThread() : CQvTaskTimerThread("Thread", 1024) {}
    ~IdleThread() override {
        terminate();
        join();
    }
};

class ArmTask : public CQvTaskEx {
public:
    explicit ArmTask(IdleThread* th) : CQvTaskEx(2), m_th(th) {}
    IdleThread* m_th;
};

class ArmingThread : public IdleThread {
public:
    // The timer is armed while the posted task is handled, so one task must be added before there
    // is anything to measure.
    bool processTask(SmartPtr<CQvTaskEx> task) override {
        if (task.isNull()) return false;
        timer = new CQvTimer(CQvTime::seconds(6), true, CQvTime());
        create_timer(timer);
        return true;
    }
    SmartPtr<CQvTimer> timer;
};

void BM_IdleTimerThreadCpu(benchmark::State& state) {
    for (auto _ : state) {
        ArmingThread th;
        th.start(0);
        SmartPtr<ArmTask> arm(new ArmTask(&th));
        th.add_task(arm);
        // Leaves thread start and timer set-up time to finish before the first CPU reading, so
        // that they don't count as idle cost.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double c0 = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // This thread sleeps through the window and adds next to nothing, so the difference is in
        // effect the task thread's.
        g_idleCpu = processCpuSeconds() - c0;
    }
    state.counters["cpu_s_per_10s"] = g_idleCpu;
}

}  // namespace

// One iteration is enough, as each pass already takes 20000 samples and its pauses alone last at
// least 0.4 s.
BENCHMARK(BM_TaskPostToDispatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CondVarHandOver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleTimerThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both medians stay 0 if a benchmark filter leaves their case out; the check then skips the
    // comparison and avoids dividing by zero.
    if (g_task.median > 0 && g_cv.median > 0) {
        std::printf("task post->dispatch: median %.1f us, p99 %.1f us\n", g_task.median, g_task.p99);
        std::printf("cond-var hand-over:  median %.1f us, p99 %.1f us\n", g_cv.median, g_cv.p99);
        std::printf("ratio task/condvar:  median %.2fx, p99 %.2fx\n", g_task.median / g_cv.median,
                    g_task.p99 / g_cv.p99);
    }
    if (g_idleCpu >= 0)
        std::printf("idle task thread, one 6 s repeating timer, 10 s: %.4f CPU-s (goal < 0.05) %s\n", g_idleCpu,
                    g_idleCpu < 0.05 ? "OK" : "ABOVE GOAL");
    // A figure above the goal shows only in the printed text; the exit code is still 0.
    return 0;
}
