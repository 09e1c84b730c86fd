#pragma once
// Locks. CQvThreadMutex is recursive (a critical section on Windows, a recursive
// pthread mutex elsewhere). TryLock: false while another thread holds the lock; true
// when it was free (and is now held); when the caller already held it, the extra
// entry is undone at once so the hold count stays as it was, and the result is true.
#include <cstdint>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace DuRezoviz {

class CQvBaseMutex {
public:
    virtual ~CQvBaseMutex() = default;
    virtual void Lock() = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
};

class CQvThreadMutex : public CQvBaseMutex {
public:
    CQvThreadMutex();
    ~CQvThreadMutex() override;
    CQvThreadMutex(const CQvThreadMutex&) = delete;
    CQvThreadMutex& operator=(const CQvThreadMutex&) = delete;
    void Lock() override;
    bool TryLock() override;
    void Unlock() override;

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
class CQvThreadRecMutex : public CQvThreadMutex {};

// Scoped lock for any CQvBaseMutex.
class CQvLockGuard {
public:
    explicit CQvLockGuard(CQvBaseMutex& m) : m_mutex(m) { m_mutex.Lock(); }
    ~CQvLockGuard() { m_mutex.Unlock(); }
    CQvLockGuard(const CQvLockGuard&) = delete;
    CQvLockGuard& operator=(const CQvLockGuard&) = delete;

private:
    CQvBaseMutex& m_mutex;
};

}  // namespace DuRezoviz
