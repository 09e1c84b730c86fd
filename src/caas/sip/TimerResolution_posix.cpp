#include "caas/sip/TimerResolution.h"

namespace caas::media {

// Nothing to raise: the waits here are not rounded to a coarse system tick.
TimerResolution::TimerResolution() = default;
TimerResolution::~TimerResolution() = default;

}  // namespace caas::media
