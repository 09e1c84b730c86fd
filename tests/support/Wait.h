#pragma once
// Bounded waits: a test that waits for something names how long, or gets kWaitMs.
#include <functional>

namespace dctest {

// The limit of a wait that names none: long enough for a loaded machine (tests run side by
// side, under sanitizers and under Wine), short enough that a fault fails in seconds.
constexpr int kWaitMs = 8000;

// Calls pred every pollMs until it returns true or timeoutMs have passed; one last call
// after the deadline decides. Returns what pred returned last.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = kWaitMs, int pollMs = 5);

}  // namespace dctest
