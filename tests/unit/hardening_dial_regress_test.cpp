// Regression cases found by the soak and fault runs against the dial module, driven
// directly on the test thread (the module's own thread is never started, so the test
// thread plays the module thread and every step happens in a fixed order).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/DCConfig.h"
#include "framework/Singleton.h"
#include "nginxcomm/NginxCommModule.h"
#include "nginxcomm/Tasks.h"
#include "protocol/DialPackets.h"

namespace {

const char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class DialRegress : public ::testing::Test {
protected:
    void SetUp() override {
        DuRezoviz::CDCConfig* c = DuRezoviz::Singleton<DuRezoviz::CDCConfig>::Instance();
        c->m_ncTcpConnectInterval = 1;
        c->m_ncHeartbeatInterval = 1;
        module.reset(new CNginxCommModule());
        module->m_state = CNginxCommModule::LoggedIn;
        module->m_loginUuid = kUuid;
        module->m_id6d = "600001";
        module->m_companyId = "c100";
    }
    std::unique_ptr<CNginxCommModule> module;
};

// The connection breaks right after the login request went out, and the server's answer to
// that request was read in the same poll as the close. The answer is handled after the close
// and must not stop the reconnect: a client that treats it as the answer on a live link
// stops its connect timer, starts heartbeats it never sends (no connection), and stays
// disconnected for ever. Seen in 200 connect/drop cycles of the dial server.
TEST_F(DialRegress, LoginAnswerHandledAfterTheCloseDoesNotStopTheReconnect) {
    // Connect timer running, as it is from the first attempt until the login is answered.
    module->OnClose(0, 0);
    ASSERT_TRUE(module->m_tcpConnectTimer);
    // Connected; the login request is outstanding.
    module->m_connected = true;
    module->m_loginReq = new CQvDialPacketLoginReq(kUuid, "600001", "c100", "0", false);
    ASSERT_EQ(module->m_loginReq->Build(nullptr), 0);
    DialPacketPtr answer = module->m_loginReq->MakeResponse();
    ASSERT_TRUE(answer);

    // One poll: the answer is queued (OnPacket), then the peer's close is seen (OnClose).
    module->OnPacket(1, 0, answer.get());
    module->OnClose(0, 0);
    EXPECT_FALSE(module->m_connected);
    // The queued answer runs afterwards.
    DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx> task(new ns_nctask::PacketArrivalTask(answer));
    module->processTask(task);

    // Still disconnected, so a reconnect must still be on its way.
    EXPECT_FALSE(module->m_connected);
    EXPECT_TRUE(module->m_tcpConnectTimer) << "no connect timer: the client would never reconnect";
}

}  // namespace
