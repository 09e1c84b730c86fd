#pragma once
// Singleton<T>: public base of the long-lived objects. Instance() creates T on first use
// (any thread; the pointer is published with an atomic, so the unlocked fast path is
// safe); DestroyInstance() deletes it (main thread, after its users have stopped).
#include <atomic>

#include "framework/ThreadMutex.h"

namespace DuRezoviz {

template <class T>
class Singleton {
public:
    virtual ~Singleton() = default;

    static T* Instance() {
        T* p = s_instance.load(std::memory_order_acquire);
        if (p) return p;
        CQvLockGuard guard(s_mutex);
        p = s_instance.load(std::memory_order_relaxed);
        if (!p) {
            p = new T();  // a throwing constructor leaves the pointer null
            s_instance.store(p, std::memory_order_release);
        }
        return p;
    }

    static void DestroyInstance() {
        if (!s_instance.load(std::memory_order_acquire)) return;
        CQvLockGuard guard(s_mutex);
        T* p = s_instance.load(std::memory_order_relaxed);
        if (p) {
            delete static_cast<Singleton<T>*>(p);
            s_instance.store(nullptr, std::memory_order_release);
        }
    }

    // For tests: the current instance without creating one.
    static T* Peek() { return s_instance.load(std::memory_order_acquire); }

private:
    static inline std::atomic<T*> s_instance{nullptr};
    static inline CQvThreadMutex s_mutex;
};

}  // namespace DuRezoviz
