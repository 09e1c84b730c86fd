#pragma once
// Mutex: a plain, non-recursive lock (a std::mutex) that the thread-safety analysis
// understands, for short critical sections and for waits on a condition variable.
// CQvThreadMutex (ThreadMutex.h) is the recursive lock of the object model.
// Header only: the voice SDK layer uses it too.
//
//   Mutex m;  std::deque<T> q GUARDED_BY(m);
//   { MutexLock lock(m); q.push_back(x); }
//   { MutexUniqueLock lock(m); cv.wait(lock.native(), [this]() REQUIRES(m) { return !q.empty(); }); }
//
// Safe from any thread.
#include <mutex>

#include "framework/ThreadAnnotations.h"

namespace DuRezoviz {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexUniqueLock;
    std::mutex m_mutex;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
    ~MutexLock() RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// Holds a Mutex for its scope and lends the std::unique_lock a std::condition_variable
// needs. A wait lets go of the lock and takes it back before it returns, so to the
// analysis the lock is held throughout; a wait predicate that reads guarded state says
// REQUIRES(the mutex).
class SCOPED_CAPABILITY MutexUniqueLock {
public:
    explicit MutexUniqueLock(Mutex& m) ACQUIRE(m) : m_lock(m.m_mutex) {}
    ~MutexUniqueLock() RELEASE() {}
    MutexUniqueLock(const MutexUniqueLock&) = delete;
    MutexUniqueLock& operator=(const MutexUniqueLock&) = delete;

    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace DuRezoviz
