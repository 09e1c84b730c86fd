#pragma once
// Timers of the voice module. All are armed and disarmed on the module thread only and
// fire there; OnTimer reaches the module through its singleton.
#include "framework/Task.h"

// Repeating: one voice account login attempt per firing, the first at once.
class ZURILoginTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;
};

// One-shot: hangs up the current call when its balance is used up.
class ZURIAccountTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;
};

// Repeating, every 200 ms while digits wait: sends the next DTMF digit of the current call.
class ZURIDtmfTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;
};
