// HelperLookup: a blocking look-up on a helper thread, waited for until a deadline, taken
// by a poll, or delivered on a loop; and what becomes of an answer nobody wants any more.
// The look-ups here are gated by the test, so each case decides when the answer comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "durezoviz/HelperLookup.h"
#include "task_thread_test_util.h"

using DuRezoviz::CQvTaskTimerThread;
using DuRezoviz::HelperLookup;
using Clock = std::chrono::steady_clock;

namespace {

// An answer that counts when it is freed.
struct Token {
    explicit Token(std::atomic<int>& freed) : m_freed(freed) {}
    ~Token() { ++m_freed; }
    std::atomic<int>& m_freed;
};
struct Answer {
    int value = 0;
    std::shared_ptr<Token> token;
};

// Holds the look-ups back until opened.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> g(m_m);
        m_open = true;
        m_cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> g(m_m);
        m_cv.wait_for(g, std::chrono::seconds(10), [this] { return m_open; });
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_open = false;
};

// The look-up: passes the gate, then answers value with a token counted in freed.
std::function<Answer()> Work(std::shared_ptr<Gate> gate, std::atomic<int>& freed, int value) {
    return [gate, &freed, value] {
        gate->Pass();
        return Answer{value, std::make_shared<Token>(freed)};
    };
}

template <class Pred>
bool WaitUntil(Pred pred) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Loop : public CQvTaskTimerThread {
public:
    Loop() : CQvTaskTimerThread("Loop", 1024) {}
    ~Loop() override {
        terminate();
        join();
    }
};

}  // namespace

TEST(HelperLookup, WaitTakesTheAnswer) {
    std::atomic<int> freed{0};
    auto gate = std::make_shared<Gate>();
    gate->Open();
    {
        HelperLookup<Answer> lookup;
        ASSERT_TRUE(lookup.Start(Work(gate, freed, 7)));
        Answer a;
        ASSERT_TRUE(lookup.Wait(Clock::now() + std::chrono::seconds(5), a));
        EXPECT_EQ(a.value, 7);
        EXPECT_FALSE(lookup.Running());
        EXPECT_EQ(freed.load(), 0);  // the answer is the caller's now
    }
    EXPECT_EQ(freed.load(), 1);
}

// The deadline passes first: the caller goes on at once, and the answer that comes later
// is freed by the helper.
TEST(HelperLookup, AnswerAfterTheDeadlineIsFreed) {
    std::atomic<int> freed{0};
    auto gate = std::make_shared<Gate>();
    HelperLookup<Answer> lookup;
    ASSERT_TRUE(lookup.Start(Work(gate, freed, 7)));
    Answer a;
    EXPECT_FALSE(lookup.Wait(Clock::now() + std::chrono::milliseconds(30), a));
    EXPECT_FALSE(lookup.Running());
    EXPECT_EQ(a.value, 0);
    gate->Open();
    EXPECT_TRUE(WaitUntil([&] { return freed.load() == 1; }));
}

// Without a loop the owner polls.
TEST(HelperLookup, TryTakeOnceTheAnswerIsIn) {
    std::atomic<int> freed{0};
    auto gate = std::make_shared<Gate>();
    HelperLookup<Answer> lookup;
    ASSERT_TRUE(lookup.Start(Work(gate, freed, 3)));
    Answer a;
    EXPECT_FALSE(lookup.TryTake(a));
    EXPECT_TRUE(lookup.Running());
    gate->Open();
    EXPECT_TRUE(WaitUntil([&] { return lookup.TryTake(a); }));
    EXPECT_EQ(a.value, 3);
    EXPECT_FALSE(lookup.Running());
}

// With a loop the answer arrives on the loop's thread by itself, once; a look-up given up
// on before its answer never calls back, and a new Start gives the old one up.
TEST(HelperLookup, AnswerDeliveredOnTheLoop) {
    std::atomic<int> freed{0};
    Loop loop;
    ASSERT_EQ(loop.start(0), 0);
    HelperLookup<Answer> lookup;  // used on the loop thread only
    std::atomic<int> calls{0};
    std::atomic<int> lastValue{0};
    std::atomic<bool> onLoop{true};
    auto onAnswer = [&](Answer& a) {
        ++calls;
        lastValue = a.value;
        onLoop = onLoop && loop.IsOnThread();
    };
    auto stale = std::make_shared<Gate>();
    auto fresh = std::make_shared<Gate>();
    ASSERT_TRUE(tttest::RunOnThreadAndWait(loop, [&] {
        ASSERT_TRUE(lookup.Start(Work(stale, freed, 1), &loop, onAnswer));
        ASSERT_TRUE(lookup.Start(Work(fresh, freed, 2), &loop, onAnswer));
    }));
    fresh->Open();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(lastValue.load(), 2);
    EXPECT_TRUE(onLoop.load());
    stale->Open();
    EXPECT_TRUE(WaitUntil([&] { return freed.load() == 2; }));  // the stale answer, and the delivered one
    ASSERT_TRUE(tttest::RunOnThreadAndWait(loop, [] {}));
    EXPECT_EQ(calls.load(), 1);

    auto late = std::make_shared<Gate>();
    ASSERT_TRUE(tttest::RunOnThreadAndWait(loop, [&] {
        ASSERT_TRUE(lookup.Start(Work(late, freed, 3), &loop, onAnswer));
        lookup.Abandon();
    }));
    late->Open();
    EXPECT_TRUE(WaitUntil([&] { return freed.load() == 3; }));
    ASSERT_TRUE(tttest::RunOnThreadAndWait(loop, [] {}));
    EXPECT_EQ(calls.load(), 1);
}
