/*
 * Samples the standard library's clocks, cutting each reading to whole microseconds.
 */
#include "framework/QvTime.h"

#include <chrono>

namespace DuRezoviz {

CQvTime CQvTime::now() {
    using namespace std::chrono;
    return CQvTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Subtract or compare these only with each other, since now() has another origin.
CQvTime CQvTime::monotonic() {
    using namespace std::chrono;
    return CQvTime(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace DuRezoviz
