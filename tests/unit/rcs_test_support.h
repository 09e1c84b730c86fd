#pragma once
// Test helpers of the voice module tests: a dial sink that records what the module
// reports and a fixture owning one ZURIModule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <initializer_list>
#include <vector>

#include "durezoviz/Logger.h"
#include "framework/Singleton.h"
#include "contracts/DialSink.h"
#include "rcs/Tasks.h"
#include "rcs/ZURIModule.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "task_thread_test_util.h"

namespace rcstest {

struct SinkEvent {
    SinkEvent(const char* k) : kind(k) {}  // NOLINT: built from its kind
    std::string kind;  // connect, exit, callin, alerting, start, end, conflict
    uint32_t callId = 0;
    std::string sessionId, caller, callee, type;
    int64_t timeUs = 0;
};

// Records every report; safe from any thread.
class FakeDialSink : public IDialSink {
public:
    void PostRCSConnectSuccess() override { Add({"connect"}); }
    void NotifyRCSExit() override { Add({"exit"}); }
    void PostCallIn(const std::string& caller, const std::string& callee) override {
        SinkEvent e{"callin"};
        e.caller = caller;
        e.callee = callee;
        Add(e);
    }
    void PostAlerting(uint32_t callId, const std::string& caller, const std::string& callee) override {
        SinkEvent e{"alerting"};
        e.callId = callId;
        e.caller = caller;
        e.callee = callee;
        Add(e);
    }
    void PostSessionStart(const DuRezoviz::CQvTime& t, const std::string& sessionId, const std::string& caller,
                          const std::string& callee, const std::string& type) override {
        Add(Session("start", t, sessionId, caller, callee, type));
    }
    void PostSessionEnd(const DuRezoviz::CQvTime& t, const std::string& sessionId, const std::string& caller,
                        const std::string& callee, const std::string& type) override {
        Add(Session("end", t, sessionId, caller, callee, type));
    }
    // The line that held a refused callout: its state (as a number) in type.
    void PostCallConflict(const LineSnapshot& line) override {
        SinkEvent e{"conflict"};
        e.type = std::to_string(static_cast<int>(line.state));
        e.caller = line.display;
        e.callee = line.peer;
        Add(e);
    }

    std::vector<SinkEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<SinkEvent> Of(const std::string& kind) {
        std::vector<SinkEvent> out;
        for (const SinkEvent& e : Events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    size_t Count(const std::string& kind) { return Of(kind).size(); }
    // The kinds of the events that are one of kinds, in the order they were reported.
    std::vector<std::string> Order(std::initializer_list<const char*> kinds) {
        std::vector<std::string> out;
        for (const SinkEvent& e : Events()) {
            for (const char* k : kinds)
                if (e.kind == k) out.push_back(e.kind);
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    // Waits until at least n events of kind have been reported.
    bool WaitFor(const std::string& kind, size_t n = 1, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t c = 0;
            for (const SinkEvent& e : m_events) c += e.kind == kind;
            return c >= n;
        });
    }

private:
    static SinkEvent Session(const char* kind, const DuRezoviz::CQvTime& t, const std::string& sessionId,
                             const std::string& caller, const std::string& callee, const std::string& type) {
        SinkEvent e{kind};
        e.timeUs = t.toMicroSeconds();
        e.sessionId = sessionId;
        e.caller = caller;
        e.callee = callee;
        e.type = type;
        return e;
    }
    void Add(const SinkEvent& e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(e);
        }
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SinkEvent> m_events;
};

// One started ZURIModule singleton reporting to a fake sink; stopped, joined and destroyed
// at the end of the test.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_module = DuRezoviz::Singleton<ZURIModule>::Instance();
        m_module->SetDialSink(&m_sink);
        ASSERT_TRUE(m_module->Initialize());
    }
    void TearDown() override { StopModule(); }

    void StopModule() {
        if (!m_module) return;
        m_module->Uninitialize();
        m_module->join();
        DuRezoviz::Singleton<ZURIModule>::DestroyInstance();
        m_module = nullptr;
    }

    // Queues a task on the module thread as if a notification or a command had posted it.
    void PostTask(DuRezoviz::CQvTask* task) { m_module->add_task(DuRezoviz::SmartPtr<DuRezoviz::CQvTask>(task)); }

    bool WaitLine(LineState state, int timeoutMs = 5000) {
        return dctest::WaitUntil([&] { return m_module->GetLineState() == state; }, timeoutMs);
    }

    // Round trip through the module thread: when it returns true, every task posted
    // before has run.
    bool Drain(int timeoutMs = 5000) {
        return tttest::RunOnThreadAndWait(*m_module, [] {}, std::chrono::milliseconds(timeoutMs));
    }

    FakeDialSink m_sink;
    ZURIModule* m_module = nullptr;
};

}  // namespace rcstest
