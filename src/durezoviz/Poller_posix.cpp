#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "durezoviz/Poller.h"

namespace DuRezoviz {

struct Poller::Impl {
    int efd = -1;
    bool lost = false;
};

Poller::Poller() : m_impl(new Impl) {}

Poller::~Poller() {
    if (m_impl->efd >= 0) ::close(m_impl->efd);
    delete m_impl;
}

bool Poller::open() {
    if (m_impl->efd >= 0) return true;
    m_impl->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_impl->efd >= 0;
}

void Poller::wake() {
    uint64_t one = 1;
    // EAGAIN only when the counter is saturated, which still wakes the reader.
    ssize_t r = ::write(m_impl->efd, &one, sizeof one);
    (void)r;
}

bool Poller::wait(int64_t timeoutUs, SocketHandle s, bool readable, bool writable) {
    int timeoutMs = -1;
    if (timeoutUs >= 0) {
        // Round up: waking a little early would only cost an idle pass per wait.
        int64_t ms = (timeoutUs + 999) / 1000;
        timeoutMs = ms > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
    }
    if (m_impl->efd < 0) {
        // No wake-up handle: sleep in short slices so posts are still seen.
        int64_t us = timeoutUs < 0 || timeoutUs > 20000 ? 20000 : timeoutUs;
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return false;
    }
    pollfd fds[2];
    fds[0].fd = m_impl->efd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    nfds_t n = 1;
    const bool watch = s != kInvalidSocket && (readable || writable);
    if (watch) {
        fds[1].fd = s;
        fds[1].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
        fds[1].revents = 0;
        n = 2;
    }
    int r = ::poll(fds, n, timeoutMs);
    if (r <= 0) return false;  // time-out or EINTR: the caller recomputes and waits again
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t got = ::read(m_impl->efd, &v, sizeof v);
        (void)got;
    }
    if (watch && fds[1].revents) {
        if (fds[1].revents & POLLNVAL) {
            m_impl->lost = true;  // closed while watched: stop watching, or every wait returns at once
            return false;
        }
        return true;
    }
    return false;
}

bool Poller::watchLost() {
    bool l = m_impl->lost;
    m_impl->lost = false;
    return l;
}

}  // namespace DuRezoviz
