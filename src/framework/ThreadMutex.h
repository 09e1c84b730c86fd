#pragma once
// Locks. CQvThreadMutex is recursive (a critical section on Windows, a recursive
// pthread mutex elsewhere). TryLock: false while another thread holds the lock; true
// when it was free (and is now held); when the caller already held it, the extra
// entry is undone at once so the hold count stays as it was, and the result is true.
// All three are capabilities of the thread-safety analysis (ThreadAnnotations.h), and
// CQvLockGuard a scoped one.
#include <cstdint>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "framework/ThreadAnnotations.h"

namespace DuRezoviz {

class CAPABILITY("mutex") CQvBaseMutex {
public:
    virtual ~CQvBaseMutex() = default;
    virtual void Lock() ACQUIRE() = 0;
    virtual bool TryLock() TRY_ACQUIRE(true) = 0;
    virtual void Unlock() RELEASE() = 0;
};

class CAPABILITY("mutex") CQvThreadMutex : public CQvBaseMutex {
public:
    CQvThreadMutex();
    ~CQvThreadMutex() override;
    CQvThreadMutex(const CQvThreadMutex&) = delete;
    CQvThreadMutex& operator=(const CQvThreadMutex&) = delete;
    void Lock() ACQUIRE() override;
    bool TryLock() TRY_ACQUIRE(true) override;
    void Unlock() RELEASE() override;

private:
#ifdef _WIN32
    CRITICAL_SECTION m_section;
#else
    pthread_mutex_t m_section;
#endif
    // Hold count of the owning thread; read and written only while holding m_section.
    int m_depth = 0;
};

// Recursive lock with the same operations (the utility library's name for it).
class CAPABILITY("mutex") CQvThreadRecMutex : public CQvThreadMutex {};

// Scoped lock for any CQvBaseMutex.
class SCOPED_CAPABILITY CQvLockGuard {
public:
    explicit CQvLockGuard(CQvBaseMutex& m) ACQUIRE(m) : m_mutex(m) { m_mutex.Lock(); }
    ~CQvLockGuard() RELEASE() { m_mutex.Unlock(); }
    CQvLockGuard(const CQvLockGuard&) = delete;
    CQvLockGuard& operator=(const CQvLockGuard&) = delete;

private:
    CQvBaseMutex& m_mutex;
};

}  // namespace DuRezoviz
