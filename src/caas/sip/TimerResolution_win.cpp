/*
 * Pairs each timeBeginPeriod(1) that succeeded with one timeEndPeriod(1), as Windows requires of
 * callers.
 */
#include "caas/sip/TimerResolution.h"

#include <windows.h>
#include <mmsystem.h>

namespace caas::media {

TimerResolution::TimerResolution() : m_raised(timeBeginPeriod(1) == TIMERR_NOERROR) {}

TimerResolution::~TimerResolution() {
    if (m_raised) timeEndPeriod(1);
}

}  // namespace caas::media
