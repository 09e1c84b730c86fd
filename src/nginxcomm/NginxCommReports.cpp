// CNginxCommModule: call event reports to the dial server (module thread only). Fire and
// forget: a report made while disconnected is dropped, nothing waits for an answer.
#include <string>

#include "durezoviz/Logger.h"
#include "nginxcomm/NginxCommModule.h"
#include "protocol/DialPackets.h"

using namespace DuRezoviz;
using namespace ns_nctask;

// Build fills the packet with the help of m_packetAllocator, and the allocator is cleared only
// once SendPacket has returned; the other three reports keep the same order. This request carries
// no company id, unlike the others.
void CNginxCommModule::SendCallIn(CallInTask* task) {
    if (!m_connected) return;
    DialPacketPtr packet(new CQvDialPacketCallinReq(m_loginUuid, m_id6d, task->m_caller, task->m_callee));
    packet->Build(&m_packetAllocator);
    SendPacket(packet);
    m_packetAllocator.Clear();
    CQvLogger::Info("[CNginxCommModule] 发送来电请求, caller = " + task->m_caller + "callee = " + task->m_callee);
}

// The task's m_callId is not sent: the request names the call by caller and callee only.
void CNginxCommModule::SendAlerting(AlertingTask* task) {
    if (!m_connected) return;
    DialPacketPtr packet(
        new CQvDialPacketAlertingReq(m_loginUuid, m_id6d, m_companyId, task->m_caller, task->m_callee));
    packet->Build(&m_packetAllocator);
    SendPacket(packet);
    m_packetAllocator.Clear();
    CQvLogger::Info("[CNginxCommModule] 发送振铃请求, caller = " + task->m_caller + "callee = " + task->m_callee);
}

void CNginxCommModule::SendSessionStart(SessionStartTask* task) {
    if (!m_connected) return;
    // Taken from the task, not from the clock, so time spent in the task queue does not shift the
    // reported start.
    std::string time = std::to_string(task->m_time.toSeconds());
    // The session id, caller, callee, type and time are all strings, so the compiler would not
    // notice two of them swapped.
    DialPacketPtr packet(new CQvDialPacketSessionStartReq(m_loginUuid, m_id6d, m_companyId, task->m_sessionId,
                                                          task->m_caller, task->m_callee, task->m_type, time));
    packet->Build(&m_packetAllocator);
    SendPacket(packet);
    m_packetAllocator.Clear();
    CQvLogger::Info("[CNginxCommModule] 发送会话开始请求, caller = " + task->m_caller + "callee = " + task->m_callee +
                    "sessionid = " + task->m_sessionId + "type = " + task->m_type + "begintime = " + time);
}

// Sends the same fields in the same order as SendSessionStart, with the same session id member to
// pair the two; here m_time is the moment the call ended.
void CNginxCommModule::SendSessionEnd(SessionEndTask* task) {
    if (!m_connected) return;
    std::string time = std::to_string(task->m_time.toSeconds());
    DialPacketPtr packet(new CQvDialPacketSessionEndReq(m_loginUuid, m_id6d, m_companyId, task->m_sessionId,
                                                        task->m_caller, task->m_callee, task->m_type, time));
    packet->Build(&m_packetAllocator);
    SendPacket(packet);
    m_packetAllocator.Clear();
    CQvLogger::Info("[CNginxCommModule] 发送会话结束请求, caller = " + task->m_caller + "callee = " + task->m_callee +
                    "sessionid = " + task->m_sessionId + "type = " + task->m_type + "endtime = " + time);
}
