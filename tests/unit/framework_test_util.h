#pragma once
// Small helpers for the framework and utility-library tests.
#include <chrono>
#include <cstdint>
#include <functional>

#include "support/Wait.h"

namespace fwtest {

// Polls pred every 2 ms until it holds or the limit passes; returns its last value.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return dctest::WaitUntil(pred, static_cast<int>(limit.count()), 2);
}

inline int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace fwtest
