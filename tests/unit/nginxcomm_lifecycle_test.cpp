// CNginxCommModule start and stop, and the task dispatcher's handling of tasks that are
// not its own. No simulators: the login URL points at a closed loopback port.
#include "nginxcomm_test_support.h"

using namespace dialtest;

namespace {

auto* const kNetEnv = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

class NginxCommLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        DuRezoviz::CDCConfig* c = Singleton<DuRezoviz::CDCConfig>::Instance();
        c->m_loginUrl = "http://127.0.0.1:1/index.php";
        c->m_businessDomains = {"127.0.0.1"};
        c->m_businessPort = 1;
        c->m_ncLoginInterval = 1;
        c->m_ncTcpConnectInterval = 1;
        c->m_ncHeartbeatInterval = 1;
        module = Singleton<CNginxCommModule>::Instance();
        voice.sink = module;
        module->SetVoiceLine(&voice);
    }
    void TearDown() override {
        voice.JoinNotifier();
        module->Uninitialize();
        module->join();
        Singleton<CNginxCommModule>::DestroyInstance();
    }
    LogCapture log;
    FakeVoiceLine voice;
    CNginxCommModule* module = nullptr;
};

TEST_F(NginxCommLifecycle, StartAndStopAreIdempotent) {
    EXPECT_TRUE(module->Uninitialize());  // before Initialize: nothing
    EXPECT_FALSE(log.Has("Uninitialize NginxComm Module."));
    EXPECT_TRUE(module->Initialize());
    EXPECT_TRUE(module->Initialize());
    EXPECT_EQ(log.Count("Initialize NginxComm Module."), 1u);
    EXPECT_EQ(module->GetState(), CNginxCommModule::Idle);
    ASSERT_TRUE(DrainQueue(module));  // the thread runs
    EXPECT_TRUE(module->Uninitialize());
    EXPECT_TRUE(module->Uninitialize());
    module->join();
    EXPECT_EQ(log.Count("Uninitialize NginxComm Module."), 1u);
}

TEST_F(NginxCommLifecycle, StopsWhileTheLoginServiceIsUnreachable) {
    ASSERT_TRUE(module->Initialize());
    module->PostLogin("agent1", "secret1");
    ASSERT_TRUE(log.WaitFor("[CNginxCommModule] agent1登录http://127.0.0.1:1/index.php的Post返回值", 2));
    EXPECT_FALSE(log.HasExact("[CNginxCommModule] agent1登录http://127.0.0.1:1/index.php的Post返回值0"));
    EXPECT_EQ(module->GetState(), CNginxCommModule::Idle);
    // The exit task stops the login timer and the thread ends (TearDown joins it).
    EXPECT_TRUE(module->Uninitialize());
}

TEST_F(NginxCommLifecycle, DispatcherIgnoresTasksThatAreNotQueuedOnes) {
    // Before Initialize the thread does not run, so the test thread may call the
    // dispatcher itself.
    EXPECT_FALSE(module->processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>()));
    ns_nctask::LoginSuccessTask* success = new ns_nctask::LoginSuccessTask();
    success->m_id6d = "600001";
    success->m_ims = "861";
    EXPECT_TRUE(module->processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>(success)));
    EXPECT_TRUE(module->processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>(new ns_nctask::LoginErrorTask())));
    EXPECT_TRUE(module->processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>(new DuRezoviz::CQvTaskEx(12345))));
    // A task whose class does not match its type id is dropped.
    DuRezoviz::CQvTaskEx* wrong = new DuRezoviz::CQvTaskEx(ns_nctask::TASK_LOGIN);
    EXPECT_TRUE(module->processTask(DuRezoviz::SmartPtr<DuRezoviz::CQvTaskEx>(wrong)));
    EXPECT_EQ(module->GetState(), CNginxCommModule::Idle);
    EXPECT_TRUE(voice.Calls().empty());
}

}  // namespace
