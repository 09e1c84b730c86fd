// SmartPtr counting rules, type-tested conversion, holder races, Singleton lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/Singleton.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"

using namespace DuRezoviz;

namespace {

std::atomic<int> g_live{0};
std::atomic<int> g_destroyCalls{0};

// Counts live objects and calls of Destroy (the only way the count may free it).
class Tracked : public CQvSharedObject {
public:
    Tracked() { ++g_live; }
    ~Tracked() override {
        magic = 0;
        --g_live;
    }
    void Destroy() override {
        ++g_destroyCalls;
        delete this;
    }
    int magic = 0x5a5a;
};

class TaskA : public CQvTaskEx {
public:
    TaskA() : CQvTaskEx(1) { ++g_live; }
    ~TaskA() override { --g_live; }
};
class TaskB : public CQvTaskEx {
public:
    TaskB() : CQvTaskEx(2) { ++g_live; }
    ~TaskB() override { --g_live; }
};

class SmartPtrTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_live = 0;
        g_destroyCalls = 0;
    }
    void TearDown() override { EXPECT_EQ(g_live.load(), 0) << "objects leaked"; }
};

TEST_F(SmartPtrTest, AssigningTheHeldPointerChangesNoCount) {
    Tracked* raw = new Tracked;
    SmartPtr<Tracked> h(raw);
    ASSERT_EQ(raw->RefCount(), 1);
    h = raw;
    EXPECT_EQ(raw->RefCount(), 1);
    SmartPtr<Tracked> other(h);
    EXPECT_EQ(raw->RefCount(), 2);
    h = other;  // holder assignment with the same object
    EXPECT_EQ(raw->RefCount(), 2);
    h = h;  // self-assignment
    EXPECT_EQ(raw->RefCount(), 2);
}

TEST_F(SmartPtrTest, NullToLastHolderDestroysThroughDestroy) {
    SmartPtr<Tracked> a(new Tracked);
    SmartPtr<Tracked> b(a);
    a = nullptr;
    EXPECT_EQ(g_destroyCalls.load(), 0);
    EXPECT_EQ(g_live.load(), 1);
    b = static_cast<Tracked*>(nullptr);
    EXPECT_EQ(g_destroyCalls.load(), 1);
    EXPECT_EQ(g_live.load(), 0);
    // Replacing the object in a holder frees the old one too.
    SmartPtr<Tracked> c(new Tracked);
    c = new Tracked;
    EXPECT_EQ(g_destroyCalls.load(), 2);
    EXPECT_EQ(g_live.load(), 1);
}

TEST_F(SmartPtrTest, TypeTestedConversionGivesNullForAnotherClassAndLeavesCounts) {
    SmartPtr<TaskA> a(new TaskA);
    SmartPtr<CQvTask> asTask(a);  // through the virtual base
    SmartPtr<CQvTaskEx> asEx = smart_dynamic_cast<CQvTaskEx>(asTask);
    ASSERT_FALSE(asEx.isNull());
    EXPECT_EQ(a->RefCount(), 3);

    SmartPtr<TaskB> wrong = smart_dynamic_cast<TaskB>(asEx);
    EXPECT_TRUE(wrong.isNull());
    EXPECT_EQ(a->RefCount(), 3);

    SmartPtr<TaskA> right = smart_dynamic_cast<TaskA>(asEx);
    ASSERT_FALSE(right.isNull());
    EXPECT_EQ(right.get(), a.get());
    EXPECT_EQ(a->RefCount(), 4);
    EXPECT_EQ(right->m_type, 1);
}

TEST_F(SmartPtrTest, MoveAndNullHolders) {
    SmartPtr<Tracked> empty;
    SmartPtr<Tracked> copyOfEmpty(empty);
    EXPECT_TRUE(copyOfEmpty.isNull());
    SmartPtr<Tracked> a(new Tracked);
    Tracked* raw = a.get();
    SmartPtr<Tracked> moved(std::move(a));
    EXPECT_TRUE(a.isNull());  // NOLINT: moved-from holder is defined to be null
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(raw->RefCount(), 1);
}

// One holder assigned on one thread while others copy from it: every copy must see a
// live object, and every object must be freed exactly once.
TEST_F(SmartPtrTest, CopyWhileAssigningOnAnotherThreadIsSafe) {
    SmartPtr<Tracked> shared(new Tracked);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                SmartPtr<Tracked> copy(shared);
                if (copy.isNull() || copy->magic != 0x5a5a) ++bad;
                SmartPtr<CQvSharedObject> base;
                base = copy;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) shared = new Tracked;
        stop = true;
    });
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_live.load(), 1);
    shared = nullptr;
    EXPECT_EQ(g_destroyCalls.load(), 20001);
}

// ---------------------------------------------------------------- Singleton

std::atomic<int> g_created{0};
std::atomic<int> g_deleted{0};

class Lonely : public Singleton<Lonely> {
public:
    Lonely() {
        ++g_created;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the creation race
    }
    ~Lonely() override { ++g_deleted; }
};

struct Throwing : public Singleton<Throwing> {
    Throwing() { throw std::runtime_error("no"); }
};

TEST(SingletonTest, CreateDestroyRecreate) {
    g_created = 0;
    g_deleted = 0;
    EXPECT_EQ(Lonely::Peek(), nullptr);
    Lonely::DestroyInstance();  // nothing to destroy
    EXPECT_EQ(g_deleted.load(), 0);

    std::vector<std::thread> threads;
    std::atomic<Lonely*> seen[8];
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = Lonely::Instance(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_created.load(), 1);
    for (auto& p : seen) EXPECT_EQ(p.load(), Lonely::Peek());

    Lonely::DestroyInstance();
    EXPECT_EQ(g_deleted.load(), 1);
    EXPECT_EQ(Lonely::Peek(), nullptr);

    Lonely* again = Lonely::Instance();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(g_created.load(), 2);
    Lonely::DestroyInstance();
    EXPECT_EQ(g_deleted.load(), 2);
}

TEST(SingletonTest, ThrowingConstructorLeavesPointerNullAndLockFree) {
    EXPECT_THROW(Throwing::Instance(), std::runtime_error);
    EXPECT_EQ(Throwing::Peek(), nullptr);
    // The class mutex was released: a second attempt gets as far as the constructor again.
    EXPECT_THROW(Throwing::Instance(), std::runtime_error);
}

}  // namespace
