#pragma once
// Tasks of the dial module (CNginxCommModule). Each CQvTaskEx task is a plain record,
// built completely by the poster and only read once posted; the module's processTask
// dispatches on m_type. ExitTask is a plain CQvTask that runs the module's exit clean-up
// on the module thread as the thread ends.
#include <cstdint>
#include <string>

#include "contracts/VoiceLine.h"
#include "framework/QvTime.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "protocol/DialPacket.h"

namespace ns_nctask {

enum TaskType : int32_t {
    TASK_LOGIN = 1,
    TASK_LOGOUT = 2,
    TASK_LOGIN_SUCCESS = 3,
    TASK_CALL_IN = 6,
    TASK_SESSION_START = 10,
    TASK_SESSION_END = 11,
    TASK_LOGIN_ERROR = 13,
    TASK_ALERTING = 14,
    TASK_RCS_CONNECT_SUCCESS = 15,
    TASK_PACKET_ARRIVAL = 16,
    TASK_CALL_CONFLICT = 17,
};

class LoginTask : public DuRezoviz::CQvTaskEx {
public:
    LoginTask(const std::string& callid, const std::string& callsecret)
        : CQvTaskEx(TASK_LOGIN), m_callid(callid), m_callsecret(callsecret) {}
    std::string m_callid;
    std::string m_callsecret;
};

class LogoutTask : public DuRezoviz::CQvTaskEx {
public:
    LogoutTask(const std::string& callid, const std::string& callsecret)
        : CQvTaskEx(TASK_LOGOUT), m_callid(callid), m_callsecret(callsecret) {}
    std::string m_callid;
    std::string m_callsecret;
};

// The account of a "success" login answer, handed straight to OnLoginSuccess on the
// module thread; never queued.
class LoginSuccessTask : public DuRezoviz::CQvTaskEx {
public:
    LoginSuccessTask() : CQvTaskEx(TASK_LOGIN_SUCCESS) {}
    std::string m_companyId;
    std::string m_id6d;
    std::string m_ims;
    std::string m_pwd;
    std::string m_display;
    std::string m_uuid;
};

// An "error" login answer, handed straight to OnLoginError; never queued.
class LoginErrorTask : public DuRezoviz::CQvTaskEx {
public:
    LoginErrorTask() : CQvTaskEx(TASK_LOGIN_ERROR) {}
};

class CallInTask : public DuRezoviz::CQvTaskEx {
public:
    CallInTask(const std::string& caller, const std::string& callee)
        : CQvTaskEx(TASK_CALL_IN), m_caller(caller), m_callee(callee) {}
    std::string m_caller;
    std::string m_callee;
};

// The start and the end of a conversation carry the same fields; the time is when the
// call connected, or when it ended.
class SessionTask : public DuRezoviz::CQvTaskEx {
public:
    std::string m_sessionId;
    std::string m_caller;
    std::string m_callee;
    DuRezoviz::CQvTime m_time;
    std::string m_type;

protected:
    SessionTask(int32_t taskType, const std::string& sessionId, const std::string& caller,
                const std::string& callee, const DuRezoviz::CQvTime& time, const std::string& type)
        : CQvTaskEx(taskType), m_sessionId(sessionId), m_caller(caller), m_callee(callee), m_time(time), m_type(type) {}
};

class SessionStartTask : public SessionTask {
public:
    SessionStartTask(const std::string& sessionId, const std::string& caller, const std::string& callee,
                     const DuRezoviz::CQvTime& time, const std::string& type)
        : SessionTask(TASK_SESSION_START, sessionId, caller, callee, time, type) {}
};

class SessionEndTask : public SessionTask {
public:
    SessionEndTask(const std::string& sessionId, const std::string& caller, const std::string& callee,
                   const DuRezoviz::CQvTime& time, const std::string& type)
        : SessionTask(TASK_SESSION_END, sessionId, caller, callee, time, type) {}
};

class AlertingTask : public DuRezoviz::CQvTaskEx {
public:
    AlertingTask(uint32_t callId, const std::string& caller, const std::string& callee)
        : CQvTaskEx(TASK_ALERTING), m_callId(callId), m_caller(caller), m_callee(callee) {}
    uint32_t m_callId;
    std::string m_caller;
    std::string m_callee;
};

class RCSConnectSuccessTask : public DuRezoviz::CQvTaskEx {
public:
    RCSConnectSuccessTask() : CQvTaskEx(TASK_RCS_CONNECT_SUCCESS) {}
};

// The voice line refused a callout: the line as it found it.
class CallConflictTask : public DuRezoviz::CQvTaskEx {
public:
    explicit CallConflictTask(const LineSnapshot& line) : CQvTaskEx(TASK_CALL_CONFLICT), m_line(line) {}
    LineSnapshot m_line;
};

// A packet from the dial server, queued by OnPacket so that it is handled outside the
// socket poll. Holds its own reference to the packet.
class PacketArrivalTask : public DuRezoviz::CQvTaskEx {
public:
    explicit PacketArrivalTask(const DialPacketPtr& packet) : CQvTaskEx(TASK_PACKET_ARRIVAL), m_packet(packet) {}
    DialPacketPtr m_packet;
};

// Runs on the module thread as it ends: stops the module's timers (CNginxCommModule::OnExit).
class ExitTask : public DuRezoviz::CQvTask {
public:
    int Execute() override;
};

}  // namespace ns_nctask
