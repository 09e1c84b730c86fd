#pragma once
// Timers of the dial module. Each is armed, reset and disarmed only on the module thread;
// OnTimer fetches the module through its Singleton and calls one of its operations.
#include "framework/Task.h"

class CNginxLoginTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;  // one HTTP login attempt
};

class CQvTcpConnectTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;  // connect and log in to the dial server
};

class CNginxHeartbeatTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;  // heartbeat step
};

class CNginxQuitTimer : public DuRezoviz::CQvTimer {
public:
    using CQvTimer::CQvTimer;
    void OnTimer() override;  // quit step
};
