// The SIP engine's watch of its local address and of the PC's sleep (caas/sip/NetWatch.h):
// the decisions driven as tables of events through a fake probe and a fake clock, and the
// system's side (probe, resolver, notifier) on this machine's loopback.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <vector>

#include "caas/sip/NetWatch.h"

using namespace caas;

namespace {

TEST(CaasNetWatch, SleepIsTheClocksDriftingApart) {
    struct Case {
        Clocks before, after;
        bool slept;
        const char* what;
    } cases[] = {
        {{1000, 1000}, {6000, 6000}, false, "awake all along"},
        {{1000, 1000}, {6000, 6000 + kSleepSlackMs}, false, "drift within the slack"},
        {{1000, 1000}, {6000, 6001 + kSleepSlackMs}, true, "asleep just past the slack"},
        {{1000, 5000}, {1200, 3605000}, true, "an hour asleep"},
        {{6000, 6000}, {1000, 9000000}, false, "an awake clock that went back is no sleep"},
        {{6000, 9000}, {7000, 8000}, false, "a total clock that went back is no sleep"},
        {{1000, 1000}, {9000, 5000}, false, "awake ahead of total (no such clock): no sleep"},
    };
    for (const Case& c : cases) EXPECT_EQ(SleptBetween(c.before, c.after), c.slept) << c.what;
}

TEST(CaasNetWatch, NextAddressStep) {
    EXPECT_EQ(NextAddressStep("192.168.1.5", "192.168.1.5"), AddressStep::Keep);
    EXPECT_EQ(NextAddressStep("192.168.1.5", "172.20.0.9"), AddressStep::Move);
    EXPECT_EQ(NextAddressStep("192.168.1.5", ""), AddressStep::NoRoute);
    EXPECT_EQ(NextAddressStep("127.0.0.1", "10.0.0.2"), AddressStep::Move);  // a route came after a start without
}

// The engine's side of the watch: what the probe answers next, and what the watch told.
struct FakeEngine : AddressWatch::Ports {
    std::string route;  // what a probe finds now
    int probes = 0;
    std::vector<std::string> told;
    std::string Probe() override {
        ++probes;
        return route;
    }
    void Moved(const std::string& from, const std::string& to) override { told.push_back("moved " + from + ">" + to); }
    void Resumed() override { told.push_back("resumed"); }
};

// One step of a table: the system's notice, a periodic check (after some time awake and
// asleep), or a resume the system told of; the route a probe finds from then on.
struct Step {
    enum Kind { Notice, Check, Resume } kind;
    std::string route;
    uint64_t awakeMs = 0, asleepMs = 0;  // Check, Resume: time passed since the step before
    bool probe = false;                  // Check: the system gives no notices
    std::vector<std::string> told;       // what this step makes the watch tell
    int probes = 0;                      // how many probes this step makes
};

struct Table {
    const char* what;
    std::string bound;  // "" for a fixed sip_bind
    std::vector<Step> steps;
};

TEST(CaasNetWatch, MovesAndSleepsAsTheEventsCome) {
    const std::string home = "192.168.77.10", hotspot = "172.20.77.10";
    const Table tables[] = {
        {"a notice without a change, then the move, then a notice at the new place",
         home,
         {{Step::Notice, home, 0, 0, false, {}, 1},
          {Step::Notice, hotspot, 0, 0, false, {"moved " + home + ">" + hotspot}, 1},
          {Step::Notice, hotspot, 0, 0, false, {}, 1}}},
        {"no route for a while (the old link down, the new not up yet): the address stays until one comes",
         home,
         {{Step::Notice, "", 0, 0, false, {}, 1},
          {Step::Check, "", 5000, 0, true, {}, 1},
          {Step::Notice, hotspot, 0, 0, false, {"moved " + home + ">" + hotspot}, 1}}},
        {"where the system gives no notices the periodic check finds the move",
         home,
         {{Step::Check, home, 5000, 0, true, {}, 1},
          {Step::Check, hotspot, 5000, 0, true, {"moved " + home + ">" + hotspot}, 1},
          {Step::Check, hotspot, 5000, 0, true, {}, 1}}},
        {"where the system notifies the periodic check only looks for a sleep",
         home,
         {{Step::Check, hotspot, 5000, 0, false, {}, 0},
          {Step::Check, hotspot, 5000, 600000, false, {"moved " + home + ">" + hotspot}, 1}}},
        {"a sleep at the same address: resumed (probed first)",
         home,
         {{Step::Check, home, 5000, 0, false, {}, 0},
          {Step::Check, home, 1000, 3600000, false, {"resumed"}, 1},
          {Step::Check, home, 5000, 0, false, {}, 0}}},
        {"a resume the system told of, at the same address; later another, at a new one",
         home,
         {{Step::Resume, home, 1000, 60000, false, {"resumed"}, 1},
          {Step::Resume, hotspot, 60000, 60000, false, {"moved " + home + ">" + hotspot}, 1}}},
        {"one sleep seen by the clocks and then told by the system: one resume",
         home,
         {{Step::Check, home, 1000, 60000, false, {"resumed"}, 1},
          {Step::Resume, home, 500, 0, false, {}, 0},
          {Step::Check, home, 5000, 0, false, {}, 0}}},
        {"one sleep told by the system and then seen by the clocks: one resume",
         home,
         {{Step::Resume, home, 0, 60000, false, {"resumed"}, 1},
          {Step::Check, home, 1000, 0, false, {}, 0}}},
        {"two sleeps in a row are two resumes",
         home,
         {{Step::Check, home, 1000, 60000, false, {"resumed"}, 1},
          {Step::Check, home, 1000, 60000, false, {"resumed"}, 1},
          {Step::Resume, home, 20000, 0, false, {"resumed"}, 1}}},
        {"a fixed address: never probed, sleeps still seen",
         "",
         {{Step::Notice, hotspot, 0, 0, false, {}, 0},
          {Step::Check, hotspot, 5000, 0, true, {}, 0},
          {Step::Check, hotspot, 5000, 100000, true, {"resumed"}, 0},
          {Step::Resume, hotspot, 60000, 0, false, {"resumed"}, 0}}},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.what);
        FakeEngine engine;
        Clocks now{100000, 100000};
        AddressWatch watch(engine, t.bound, now);
        for (size_t i = 0; i < t.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = t.steps[i];
            engine.route = s.route;
            engine.told.clear();
            const int probesBefore = engine.probes;
            switch (s.kind) {
            case Step::Notice: watch.Changed(); break;
            case Step::Check:
                now.awakeMs += s.awakeMs;
                now.totalMs += s.awakeMs + s.asleepMs;
                watch.Check(now, s.probe);
                break;
            case Step::Resume:
                now.awakeMs += s.awakeMs;
                now.totalMs += s.awakeMs + s.asleepMs;
                watch.Resume(now);
                break;
            }
            EXPECT_EQ(engine.told, s.told);
            EXPECT_EQ(engine.probes - probesBefore, s.probes);
        }
        if (!t.bound.empty()) {
            EXPECT_EQ(watch.Bound(), engine.route.empty() ? t.bound : engine.route);
        }
    }
}

// The system's side on loopback: the probe names the address the system sends from, a bad
// or unroutable destination none, and the clocks move forward together while awake.
TEST(CaasNetWatch, TheSystemsSide) {
    EXPECT_EQ(LocalAddressToward("127.0.0.1", 5060), "127.0.0.1");
    EXPECT_EQ(LocalAddressToward("127.0.0.77", 5060), "127.0.0.1");
    EXPECT_EQ(LocalAddressToward("not an address", 5060), "");
    EXPECT_EQ(ResolveIpv4("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolveIpv4("localhost"), "127.0.0.1");
    EXPECT_EQ(ResolveIpv4(""), "");
    Clocks a = ReadClocks(), b = ReadClocks();
    EXPECT_GE(b.awakeMs, a.awakeMs);
    EXPECT_GE(b.totalMs, a.totalMs);
    EXPECT_FALSE(SleptBetween(a, b));
}

#ifdef _WIN32
// Wine takes the notification calls but never calls back: there the engine must fall back
// on the periodic check, and the notifier must say so.
TEST(CaasNetWatch, WineFallsBackOnThePeriodicCheck) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    int notices = 0;
    std::unique_ptr<NetNotifier> n = NetNotifier::Create([&notices] { ++notices; });
    ASSERT_TRUE(n);
    if (wine) {
        EXPECT_FALSE(n->Notifies());
    }
    n.reset();  // cancels the system's notices, none after
    EXPECT_EQ(notices, 0);
}
#endif

}  // namespace
