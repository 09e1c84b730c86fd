#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety; the clang-tsa
// build treats its findings as errors). Every other compiler sees nothing.
//
// How they are used here:
//  - a lock type is a CAPABILITY; its Lock/Unlock are ACQUIRE/RELEASE, TryLock TRY_ACQUIRE;
//  - a guard that locks in its constructor and unlocks in its destructor is a
//    SCOPED_CAPABILITY (CQvLockGuard, MutexLock);
//  - shared state names its lock: `int m_count GUARDED_BY(m_mutex);`;
//  - a function that expects the caller to hold a lock says REQUIRES(lock), one that
//    takes the lock itself and must not be entered with it held says EXCLUDES(lock);
//  - NO_THREAD_SAFETY_ANALYSIS only on the few functions whose locking the analysis cannot
//    follow (a lock taken in one function and released in another), each with a comment
//    saying why.
// Thread ownership ("module thread only") is not a lock: it is checked at run time by
// DC_ASSERT_ON_THREAD (framework/ThreadCheck.h).

#if defined(__clang__)
#define DC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DC_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DC_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DC_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DC_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DC_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DC_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DC_THREAD_ANNOTATION(no_thread_safety_analysis)
