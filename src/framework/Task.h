#pragma once
// Tasks and timers: the units a CQvTaskTimerThread runs.
//
// Posting (any thread): build the task completely, hold it in a SmartPtr of its class,
// convert to SmartPtr<CQvTask> and hand it to the target thread's add_task. The queue
// and the poster each own a count; the task is freed by its last holder. A task is only
// read after it has been posted.
//
// Timers are armed, reset (m_countFrom = 0) and disarmed only on the thread that runs
// them (create_timer / destory_timer).
#include <cstdint>

#include "framework/QvTime.h"
#include "framework/SharedObject.h"

namespace DuRezoviz {

class CQvTask : public CQvSharedObject {
public:
    virtual int Execute() = 0;
};

// A task with a type id, dispatched by its module's processTask. Concrete CQvTaskEx
// tasks are plain data carriers. CQvTask is a virtual base: a CQvTask* converts back to
// a concrete class only by dynamic_cast.
class CQvTaskEx : public virtual CQvTask {
public:
    explicit CQvTaskEx(int32_t type = 0) : m_type(type), m_reserved(0) {}
    int Execute() override { return 0; }

    int32_t m_type;
    int32_t m_reserved;
};

class CQvTimer : public CQvSharedObject {
public:
    // interval: period after the first firing (used only while repeat is set);
    // delay: wait from create_timer to the first firing; zero fires on the next pass.
    explicit CQvTimer(CQvTime interval = CQvTime(), bool repeat = false, CQvTime delay = CQvTime())
        : m_delay(delay), m_interval(interval), m_countFrom(), m_repeat(repeat), m_flagA(false), m_flagB(false) {}
    virtual void OnTimer() {}

    CQvTime m_delay;
    CQvTime m_interval;
    // Zero: the current wait counts from the moment the thread next looks at the timer.
    // Setting it back to zero restarts the current wait.
    CQvTime m_countFrom;
    bool m_repeat;
    bool m_flagA;  // timer service's own use
    bool m_flagB;  // timer service's own use
};

}  // namespace DuRezoviz
