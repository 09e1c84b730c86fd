#pragma once
// CNginxTcpClient: the dial module's connection to the dial server. Tries the configured
// domains on one port until a connection stands, sends encoded packets asynchronously
// (keeping each alive until its send finished), cuts received bytes into packets and
// reports packets and the connection's close to the listener.
//
// Thread rules: no lock of its own. Everything (Connect, Send, the assembler's Reset,
// m_client->Heartbeat()/Close(), and therefore every callback below) runs on the dial
// module's thread. OnPacket and OnClose reach the listener from inside Heartbeat().
//
// Ownership: owns m_client and m_assembler; the listener is not owned and must outlive
// this object. m_pendingSends holds a reference to each packet under way, so its wire
// bytes stay valid while the socket layer sends straight from them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "durezoviz/TcpClient.h"
#include "protocol/DialPacket.h"
#include "protocol/DialPacketAssembler.h"

class CNginxTcpClient : public DuRezoviz::ITPListener {
public:
    explicit CNginxTcpClient(IQvDialPacketListener* listener);
    ~CNginxTcpClient() override;
    CNginxTcpClient(const CNginxTcpClient&) = delete;
    CNginxTcpClient& operator=(const CNginxTcpClient&) = delete;

    // Drops any current connection, then tries every address of every domain in order,
    // each attempt under a 3 s time-out. 0 when connected, -1 when nothing accepted.
    int Connect();
    // Starts sending an encoded packet; failures are logged, never reported. Returns 0.
    int Send(DialPacketPtr packet);

    // ITPListener, called by m_client from inside its Heartbeat().
    int OnSendComplete(int a, int b, uint32_t sendId, int result) override;
    int OnReceive(int a, int b, const uint8_t* data, int len) override;
    int OnClose(int a, int b) override;
    int OnEvent(int a, int b, int c, int d) override;

    DuRezoviz::TPTCPClient* m_client;
    CDialPacketAssembler* m_assembler;
    IQvDialPacketListener* m_listener;
    uint32_t m_sendSeq;
    std::map<uint32_t, DialPacketPtr> m_pendingSends;
    std::vector<std::string> m_domains;
    std::string m_domain;
    std::string m_ip;
    int m_port;
};
