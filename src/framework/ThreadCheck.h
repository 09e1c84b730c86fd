#pragma once
// Run-time checks of thread ownership, for every layer (header only: the voice SDK layer,
// which links nothing of ours, uses it too).
//
//   DC_ASSERT_ON_THREAD(cond)
//     In builds without NDEBUG (debug and sanitizer builds): when cond is false, writes
//     one line "<file>:<line>: <function>: called on the wrong thread (<cond>)" to stderr
//     and aborts. With NDEBUG (release and the Windows builds) it is nothing at all and
//     cond is not evaluated, so cond must have no effect the program relies on.
//     Put it first in a function whose header says "task thread only" (or "engine thread
//     only"), with the owner's predicate, e.g.
//         DC_ASSERT_ON_THREAD(IsOnThreadOrNotRunning());   // in a CQvTaskTimerThread
//         DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());  // with a ThreadChecker
//
//   ThreadChecker
//     Remembers one owning thread. Bind() on the owning thread (first thing it runs),
//     Unbind() when it is done; IsCurrent() from anywhere. Safe from any thread.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace DuRezoviz {

class ThreadChecker {
public:
    // Makes the calling thread the owner.
    void Bind() noexcept { m_owner.store(std::this_thread::get_id(), std::memory_order_release); }
    // No owner any more: IsCurrent() is false on every thread.
    void Unbind() noexcept { m_owner.store(std::thread::id(), std::memory_order_release); }
    bool IsBound() const noexcept { return m_owner.load(std::memory_order_acquire) != std::thread::id(); }
    // True on the owning thread only (false everywhere while unbound).
    bool IsCurrent() const noexcept {
        const std::thread::id owner = m_owner.load(std::memory_order_acquire);
        return owner != std::thread::id() && owner == std::this_thread::get_id();
    }

private:
    std::atomic<std::thread::id> m_owner{std::thread::id()};
};

// Reports a thread-rule violation and ends the process (see DC_ASSERT_ON_THREAD).
[[noreturn]] inline void ThreadRuleBroken(const char* file, int line, const char* function, const char* cond) noexcept {
    std::fprintf(stderr, "%s:%d: %s: called on the wrong thread (%s)\n", file, line, function, cond);
    std::fflush(stderr);
    std::abort();
}

}  // namespace DuRezoviz

#if defined(__GNUC__) || defined(__clang__)
#define DC_THREAD_CHECK_FUNCTION __PRETTY_FUNCTION__
#else
#define DC_THREAD_CHECK_FUNCTION __func__
#endif

#ifdef NDEBUG
#define DC_ASSERT_ON_THREAD(cond) ((void)0)
#else
#define DC_ASSERT_ON_THREAD(cond) \
    ((cond) ? (void)0 : ::DuRezoviz::ThreadRuleBroken(__FILE__, __LINE__, DC_THREAD_CHECK_FUNCTION, #cond))
#endif
