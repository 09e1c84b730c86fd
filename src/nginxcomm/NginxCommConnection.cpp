// CNginxCommModule: the dial server connection — connect and login request, heartbeats,
// reconnect, quit, and the handling of arrived packets (module thread only).
#include "config/DCConfig.h"
#include "durezoviz/Logger.h"
#include "nginxcomm/NginxCommModule.h"
#include "nginxcomm/Timers.h"
#include "protocol/DialPackets.h"

using namespace DuRezoviz;
using namespace ns_nctask;

void CNginxCommModule::StartTcpConnectTimer() {
    if (m_tcpConnectTimer) return;
    StopHeartbeat();
    StartTimer<CQvTcpConnectTimer>(m_tcpConnectTimer, Singleton<CDCConfig>::Instance()->m_ncTcpConnectInterval);
}

void CNginxCommModule::StopHeartbeat() {
    m_heartbeatReqs.clear();
    StopTimer(m_heartbeatTimer);
}

void CNginxCommModule::SendPacket(const DialPacketPtr& packet) {
    if (m_tcpClient) m_tcpClient->Send(packet);
}

void CNginxCommModule::OnTcpConnectTimer() {
    if (!m_tcpClient) return;
    if (!m_connected) {
        if (m_tcpClient->IsConnecting()) return;  // its outcome comes through OnConnect
        m_loginReq = nullptr;
        if (m_tcpClient->m_assembler) m_tcpClient->m_assembler->Reset();
        m_tcpClient->Connect();  // nothing to try: the next expiry tries again
    } else if (m_loginReq) {
        // Not answered yet: the same request again, with the same PacketID.
        SendPacket(m_loginReq);
        CQvLogger::Info("[CNginxCommModule] 发送login请求包");
    }
}

int CNginxCommModule::OnConnect(int result) {
    if (result != 0) return 0;  // every address failed: the next connect-timer expiry tries again
    m_connected = true;
    std::string state = CurrentLineState() == LineState::LINE_IDLE ? "0" : "1";
    m_loginReq = new CQvDialPacketLoginReq(m_loginUuid, m_id6d, m_companyId, state, m_relink);
    m_loginReq->Build(&m_packetAllocator);
    SendPacket(m_loginReq);
    CQvLogger::Info("[CNginxCommModule] 发送login请求");
    m_packetAllocator.Clear();
    return 0;
}

void CNginxCommModule::OnHeartbeatTimer() {
    if (m_heartbeatReqs.size() > kMaxOutstandingHeartbeats) {
        CQvLogger::Info("[CNginxCommModule] 连续 " + std::to_string(kMaxOutstandingHeartbeats) +
                        " 未收到心跳响应, 启动重连流程");
        if (m_tcpClient && m_tcpClient->m_client) m_tcpClient->m_client->Close();
        m_connected = false;
        StopHeartbeat();
        StartTcpConnectTimer();
    } else if (m_connected) {
        DialPacketPtr heartbeat(new CQvDialPacketHeartbeat(m_loginUuid));
        heartbeat->Encode();
        m_heartbeatReqs[heartbeat->GetPacketId()] = heartbeat;
        SendPacket(heartbeat);
    }
}

void CNginxCommModule::OnQuitTimer() {
    if (m_quitReq) {
        CQvLogger::Info("[CNginxCommModule] 超时未收到quit响应包,直接退出");
        StopTimer(m_quitTimer);
        ResetSession();
    } else if (m_connected) {
        CQvLogger::Info("[CNginxCommModule] 发送quit主动退出请求, id6d = " + m_id6d + " companyid = " + m_companyId);
        m_quitReq = new CQvDialPacketQuitReq(m_loginUuid, m_id6d, m_companyId);
        m_quitReq->Build(&m_packetAllocator);
        SendPacket(m_quitReq);
        m_packetAllocator.Clear();
    } else {
        StopTimer(m_quitTimer);
        ResetSession();
    }
}

int CNginxCommModule::OnPacket(int /*link*/, int /*reserved*/, CQvDialPacketBase* packet) {
    // Any packet from the server answers every outstanding heartbeat.
    m_heartbeatReqs.clear();
    if (m_heartbeatTimer) m_heartbeatTimer->m_countFrom = CQvTime();
    if (!packet) return 0;
    int32_t state = GetState();
    bool keep = state == LoggedIn || (state == LoggingOut && packet->GetDirection() == 2);
    if (keep) {
        DialPacketPtr held(packet);  // our own reference, taken during the call
        Post(new PacketArrivalTask(held));
    }
    return 0;
}

int CNginxCommModule::OnClose(int /*a*/, int /*b*/) {
    m_connected = false;
    // The login request belonged to the connection that just ended. Its answer may still
    // be queued behind this close (read in the same poll); matched now, it would stop the
    // connect timer and start heartbeats on no connection, and the client would never
    // reconnect.
    m_loginReq = nullptr;
    StopHeartbeat();
    if (GetState() == LoggedIn) StartTcpConnectTimer();
    return 0;
}

void CNginxCommModule::beforeProcessTask() {
    if (!m_tcpClient || (!m_connected && !m_tcpClient->IsConnecting())) return;
    int rc = m_tcpClient->Poll();
    if (rc < 0) CQvLogger::Error("[CNginxCommModule] m_tcpClient HeartBeat 发生错误 错误值 = " + std::to_string(rc));
}

namespace {
// A response belongs to a request when both 36-byte identifiers are equal.
bool Answers(CQvDialPacketBase* response, CQvDialPacketBase* request) {
    return response->GetPacketId() == request->GetPacketId() &&
           response->GetLoginUuid() == request->GetLoginUuid();
}
}  // namespace

void CNginxCommModule::OnPacketArrival(PacketArrivalTask* task) {
    DialPacketPtr packet = task->m_packet;
    if (!packet) return;
    if (packet->GetStatus() == "no" && m_connected) {
        DialPacketPtr tloss(new CQvDialPacketTloss(m_loginUuid));
        tloss->Encode();
        SendPacket(tloss);
    }
    int direction = packet->GetDirection();
    if (direction == 1) {
        OnServerRequest(packet);
    } else if (direction == 2) {
        if (m_loginReq && Answers(packet.get(), m_loginReq.get())) {
            CQvLogger::Info("[CNginxCommModule] 收到login响应");
            m_relink = true;
            m_loginReq = nullptr;
            StopTimer(m_tcpConnectTimer);
            StartTimer<CNginxHeartbeatTimer>(m_heartbeatTimer,
                                             Singleton<CDCConfig>::Instance()->m_ncHeartbeatInterval);
        } else if (m_quitReq && Answers(packet.get(), m_quitReq.get())) {
            CQvLogger::Info("[CNginxCommModule] 收到quit主动退出响应");
            StopTimer(m_quitTimer);
            ResetSession();
        }
        // Anything else (heartbeat and report answers) is not awaited.
    }
}
