#pragma once
// CQvSharedObject: intrusive, atomic reference count. The thread that brings the count
// to zero destroys the object through Destroy(). Safe from any thread.
#include <atomic>
#include <cstdint>

namespace DuRezoviz {

class CQvSharedObject {
public:
    CQvSharedObject() : m_refCount(0) {}
    CQvSharedObject(const CQvSharedObject&) = delete;
    CQvSharedObject& operator=(const CQvSharedObject&) = delete;
    virtual ~CQvSharedObject() = default;
    // Deletes the object through its virtual destructor; called when the count reaches 0.
    virtual void Destroy() { delete this; }

    int32_t AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Returns the new count; destroys the object when it reaches 0.
    int32_t Release() {
        int32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) Destroy();
        return left;
    }
    int32_t RefCount() const { return m_refCount.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> m_refCount;
};

}  // namespace DuRezoviz
