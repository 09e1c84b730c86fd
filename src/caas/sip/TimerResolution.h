#pragma once
// The system timer's resolution while calls run.

namespace caas::media {

// Windows: raises the system timer resolution to 1 ms (timeBeginPeriod(1)) while an
// object lives, so 20 ms pacing does not jitter on the 15.6 ms default tick; nothing
// elsewhere. The engine holds one while any call is up.
class TimerResolution {
public:
    TimerResolution();
    ~TimerResolution();
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

private:
    [[maybe_unused]] bool m_raised = false;  // Windows: timeBeginPeriod succeeded
};

}  // namespace caas::media
