#include "protocol/NginxTcpClient.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "durezoviz/Logger.h"

using DuRezoviz::CQvLogger;
using DuRezoviz::ITPObject;

CNginxTcpClient::CNginxTcpClient(IQvDialPacketListener* listener)
    : m_client(new DuRezoviz::TPTCPClient(this, 1)),
      m_assembler(new CDialPacketAssembler(1, listener)),
      m_listener(listener),
      m_sendSeq(0),
      m_port(0) {}

CNginxTcpClient::~CNginxTcpClient() {
    delete m_assembler;
    m_assembler = nullptr;
    delete m_client;  // closes without callbacks
    m_client = nullptr;
    m_pendingSends.clear();
}

int CNginxTcpClient::Connect() {
    m_client->Close();
    // Sends of the closed connection will never complete: release them now, or every
    // reconnect would strand a few packets here for the life of the process.
    m_pendingSends.clear();
    // The dial module resets the assembler before each attempt too; doing it here as
    // well means no byte (and no overflow state) of the old stream can reach the new one.
    m_assembler->Reset();

    const std::string portText = std::to_string(m_port);
    // A port the socket layer cannot use still goes through every attempt, so each
    // failure is logged; only the name lookup must not reject it first.
    const bool portUsable = m_port >= 1 && m_port <= 65535;

    for (const std::string& domain : m_domains) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        if (getaddrinfo(domain.c_str(), portUsable ? portText.c_str() : nullptr, &hints, &list) != 0 ||
            list == nullptr) {
            continue;  // an unresolvable domain is skipped without a word
        }
        for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
            char text[INET_ADDRSTRLEN] = {0};
            const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            in_addr addr = sin->sin_addr;
            if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) continue;

            ITPObject::SetSelectTimeout(3, 0);
            const int result = m_client->Connect(text, m_port);
            ITPObject::SetSelectTimeout(0, 0);

            if (result >= 0) {
                m_domain = domain;
                m_ip = text;
                CQvLogger::Info("[CNginxTcpClient] 连接域名 " + domain + " ip = " + text +
                                " port = " + portText + "成功");
                freeaddrinfo(list);
                return 0;
            }
            CQvLogger::Error("[CNginxTcpClient] 连接域名 " + domain + " ip = " + text +
                             " port = " + portText + "失败, connect return " +
                             std::to_string(result));
        }
        freeaddrinfo(list);
    }
    return -1;
}

int CNginxTcpClient::Send(DialPacketPtr packet) {
    if (packet.isNull()) {
        CQvLogger::Error("[CNginxTcpClient] 异步发送数据包失败, 数据包为空");
        return 0;
    }
    if (m_sendSeq == 0xFFFFFFFFu) m_sendSeq = 0;
    const uint32_t id = ++m_sendSeq;
    m_pendingSends[id] = packet;
    const int result = m_client->Send(id, packet->GetWireData(), packet->GetWireSize());
    if (result != 0) {
        CQvLogger::Error("[CNginxTcpClient] 异步发送数据包失败, Send返回 " + std::to_string(result));
        m_pendingSends.erase(id);
    }
    return 0;
}

int CNginxTcpClient::OnSendComplete(int, int, uint32_t sendId, int result) {
    if (result == 0) m_pendingSends.erase(sendId);
    return 0;
}

int CNginxTcpClient::OnReceive(int, int, const uint8_t* data, int len) {
    if (len <= 0 || data == nullptr) return 0;
    m_assembler->Feed(data, static_cast<uint32_t>(len));
    if (m_assembler->Overflowed()) {
        // The peer announced a body we will not hold; the stream cannot be resynchronised.
        CQvLogger::Error("[CNginxTcpClient] 收到的包体长度 " +
                         std::to_string(m_assembler->OverflowBodyLen()) + " 超过上限 " +
                         std::to_string(DialWire::kMaxBodySize) + ", 关闭连接");
        m_client->Close();
        OnClose(0, 0);
    }
    return 0;
}

int CNginxTcpClient::OnClose(int a, int b) {
    if (m_listener) m_listener->OnClose(a, b);
    // Released after the listener has heard of the close; swapped out first so a
    // packet's destructor cannot find the table half-cleared.
    std::map<uint32_t, DialPacketPtr> abandoned;
    abandoned.swap(m_pendingSends);
    abandoned.clear();
    return 0;
}

int CNginxTcpClient::OnEvent(int, int, int, int) { return 0; }
