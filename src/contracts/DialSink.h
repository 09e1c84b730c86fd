#pragma once
// IDialSink: what the voice module tells the dial module. Each Post operation queues one
// task on the dial module's thread and returns at once; NotifyRCSExit wakes the dial
// module's wait for the voice logout. Safe from any thread.
#include <cstdint>
#include <string>

#include "contracts/VoiceLine.h"
#include "framework/QvTime.h"

class IDialSink {
public:
    virtual ~IDialSink() = default;
    virtual void PostRCSConnectSuccess() = 0;
    virtual void NotifyRCSExit() = 0;
    virtual void PostCallIn(const std::string& caller, const std::string& callee) = 0;
    virtual void PostAlerting(uint32_t callId, const std::string& caller, const std::string& callee) = 0;
    virtual void PostSessionStart(const DuRezoviz::CQvTime& beginTime, const std::string& sessionId,
                                  const std::string& caller, const std::string& callee, const std::string& type) = 0;
    // A callout found the line held: the dial server is told of the call that holds it.
    virtual void PostCallConflict(const LineSnapshot& line) = 0;
    virtual void PostSessionEnd(const DuRezoviz::CQvTime& endTime, const std::string& sessionId,
                                const std::string& caller, const std::string& callee, const std::string& type) = 0;
};
