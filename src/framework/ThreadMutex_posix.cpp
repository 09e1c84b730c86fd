#include "framework/ThreadMutex.h"

#include <cerrno>
#include <cstdlib>

namespace DuRezoviz {

CQvThreadMutex::CQvThreadMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&m_section, &attr) != 0) std::abort();  // out of resources: nothing sane to do
    pthread_mutexattr_destroy(&attr);
}

CQvThreadMutex::~CQvThreadMutex() { pthread_mutex_destroy(&m_section); }

void CQvThreadMutex::Lock() {
    pthread_mutex_lock(&m_section);
    ++m_depth;
}

bool CQvThreadMutex::TryLock() {
    if (pthread_mutex_trylock(&m_section) != 0) return false;  // another thread holds it
    // We hold it now. A non-zero depth means we already held it before this call:
    // undo the extra entry so the hold count stays as it was.
    if (m_depth > 0) {
        pthread_mutex_unlock(&m_section);
        return true;
    }
    m_depth = 1;
    return true;
}

void CQvThreadMutex::Unlock() {
    --m_depth;
    pthread_mutex_unlock(&m_section);
}

}  // namespace DuRezoviz
