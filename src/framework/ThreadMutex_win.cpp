#include "framework/ThreadMutex.h"

namespace DuRezoviz {

CQvThreadMutex::CQvThreadMutex() { InitializeCriticalSection(&m_section); }

CQvThreadMutex::~CQvThreadMutex() { DeleteCriticalSection(&m_section); }

void CQvThreadMutex::Lock() {
    EnterCriticalSection(&m_section);
    ++m_depth;
}

bool CQvThreadMutex::TryLock() {
    if (!TryEnterCriticalSection(&m_section)) return false;  // another thread holds it
    // We hold it now. A non-zero depth means we already held it before this call:
    // undo the extra entry so the hold count stays as it was.
    if (m_depth > 0) {
        LeaveCriticalSection(&m_section);
        return true;
    }
    m_depth = 1;
    return true;
}

void CQvThreadMutex::Unlock() {
    --m_depth;
    LeaveCriticalSection(&m_section);
}

}  // namespace DuRezoviz
