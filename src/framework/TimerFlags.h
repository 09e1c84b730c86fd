#pragma once
// TimerFlags: which of a thread-free session's timers run. Start on a running timer and
// Stop on a stopped one change nothing (each returns whether the caller must start or stop
// the timer at its port), and an expiry that was already on its way when its timer stopped
// finds it not Running and is dropped.
//
//   enum class MyTimer { A, B };  TimerFlags<MyTimer, 2> m_running;
//   if (m_running.Start(MyTimer::A)) m_timers.Start(MyTimer::A, interval);
//
// Not thread-safe: the session's own thread.
#include <array>
#include <cstddef>

namespace DuRezoviz {

template <class Timer, size_t N>
class TimerFlags {
public:
    bool Running(Timer t) const { return m_running[Index(t)]; }
    // True when t was stopped and now counts as running.
    bool Start(Timer t) { return Set(t, true); }
    // True when t was running and now counts as stopped.
    bool Stop(Timer t) { return Set(t, false); }

private:
    static size_t Index(Timer t) { return static_cast<size_t>(t); }
    bool Set(Timer t, bool on) {
        bool& running = m_running[Index(t)];
        if (running == on) return false;
        running = on;
        return true;
    }

    std::array<bool, N> m_running{};
};

}  // namespace DuRezoviz
