#pragma once
// SmartPtr<T>: intrusive counted pointer to a CQvSharedObject (directly or through a
// virtual base). Each holder carries a mutex of its own that serialises a copy *from*
// this holder with an assignment *to* it, so a copy never picks up a pointer whose
// count has already been given up. Access and destruction take no lock: a holder must
// not be destroyed while another thread copies from it. The object pointed to is never
// locked by the holder.
#include <type_traits>
#include <utility>

#include "framework/SharedObject.h"
#include "framework/ThreadMutex.h"

namespace DuRezoviz {

template <class T, class B = CQvSharedObject, class M = CQvThreadMutex>
class SmartPtr {
    template <class, class, class> friend class SmartPtr;

public:
    SmartPtr() : m_ptr(nullptr) {}
    // From a raw pointer (null allowed): takes one count; no lock.
    SmartPtr(T* p) : m_ptr(p) {  // NOLINT: implicit on purpose, as holders are set from new
        if (m_ptr) static_cast<B*>(m_ptr)->AddRef();
    }
    SmartPtr(const SmartPtr& o) : m_ptr(nullptr) { copyFrom(o); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr(const SmartPtr<U, B, M>& o) : m_ptr(nullptr) { copyFrom(o); }
    SmartPtr(SmartPtr&& o) noexcept : m_ptr(nullptr) { *this = o; o = nullptr; }

    ~SmartPtr() {
        if (m_ptr) static_cast<B*>(m_ptr)->Release();
    }

    SmartPtr& operator=(const SmartPtr& o) {
        if (this != &o) assign(o.lockedGet());
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr& operator=(const SmartPtr<U, B, M>& o) {
        assign(o.lockedGet());
        return *this;
    }
    SmartPtr& operator=(T* p) {
        assign(p);
        return *this;
    }
    SmartPtr& operator=(std::nullptr_t) {
        assign(nullptr);
        return *this;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool isNull() const { return m_ptr == nullptr; }

private:
    // Copy source side: under the source's lock, take a count and read the pointer.
    template <class U>
    void copyFrom(const SmartPtr<U, B, M>& o) {
        o.m_mutex.Lock();
        U* p = o.m_ptr;
        if (p) static_cast<B*>(p)->AddRef();
        o.m_mutex.Unlock();
        m_ptr = p;  // converted through the virtual base where there is one
    }
    // Returns a holder that owns one count of o's object, read under o's lock.
    SmartPtr lockedGet() const {
        SmartPtr tmp;
        tmp.copyFrom(*this);
        return tmp;
    }
    void assign(const SmartPtr& counted) { assign(counted.m_ptr); }
    // Assignment from a raw pointer:
    // 1. same pointer (read without the lock): nothing;
    // 2. count the new object before any lock;
    // 3-6. under this holder's lock swap in p and give up the old count (which may
    //      destroy the old object, still under the lock).
    void assign(T* p) {
        if (p == m_ptr) return;
        if (p) static_cast<B*>(p)->AddRef();
        m_mutex.Lock();
        T* old = m_ptr;
        m_ptr = p;
        if (old) static_cast<B*>(old)->Release();
        m_mutex.Unlock();
    }

    T* m_ptr;
    mutable M m_mutex;
};

// Type-tested conversion (e.g. SmartPtr<CQvTaskEx> to a concrete task): the source's
// pointer is read without its lock; the result is null when the object is of another
// class, and a non-null result takes its own count.
template <class T, class U, class B, class M>
SmartPtr<T, B, M> smart_dynamic_cast(const SmartPtr<U, B, M>& from) {
    return SmartPtr<T, B, M>(dynamic_cast<T*>(from.get()));
}

template <class T, class U, class B, class M>
bool operator==(const SmartPtr<T, B, M>& a, const SmartPtr<U, B, M>& b) { return a.get() == b.get(); }
template <class T, class U, class B, class M>
bool operator!=(const SmartPtr<T, B, M>& a, const SmartPtr<U, B, M>& b) { return a.get() != b.get(); }

}  // namespace DuRezoviz
