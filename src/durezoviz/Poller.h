#pragma once
// Poller: the blocking wait of one task thread (internal to the utility library).
// wait() blocks until the earliest of: wake() called, the time-out, or readiness of the
// watched socket. wake() is safe from any thread; everything else is called on the
// owning thread only. Level-triggered: a watched socket that stays readable makes every
// wait return at once, so its owner must drain it (or stop watching it).
#include <cstdint>

#include "durezoviz/Socket.h"

namespace DuRezoviz {

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Creates the wake-up handle; false when the OS refuses (wait() then only sleeps).
    bool open();
    // Safe from any thread. Makes the current or next wait() return.
    void wake();
    // timeoutUs < 0: no time limit. Returns true when the watched socket was reported
    // ready (or failed), false otherwise. Consumes the wake-ups that made it return.
    // A socket the OS reports as not open is dropped from the watch (watchLost()).
    bool wait(int64_t timeoutUs, SocketHandle s, bool readable, bool writable);
    // True once after wait() dropped a socket that was no longer open.
    bool watchLost();

private:
    struct Impl;
    Impl* m_impl;
};

}  // namespace DuRezoviz
