/*
 * Polls a condition on the calling thread, sleeping between calls; its deadline uses the steady
 * clock, which wall clock changes do not move.
 */
#include "support/Wait.h"

#include <chrono>
#include <thread>

namespace dctest {

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

}  // namespace dctest
