#pragma once
#include <cstdint>
#include <map>

#include "caas/sip/CallStats.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

namespace caas {

// The media figures of the calls (CallStats.h) for those who ask from other threads (the
// status query, the SDK's call information): each call's figures so far, refreshed once a
// second while its media run, and those of the last call whose media ended. Written on the
// engine thread, read from any thread.
class CallFiguresBoard {
public:
    // A running call's figures so far; ended: its final ones (the call leaves the board,
    // they stay as the last ended call's).
    void Put(uint32_t callId, const media::CallFigures& figures, bool ended);
    // The figures of callId (running, or the last ended); callId 0: the newest running
    // call's, else the last ended call's. False when there are none.
    bool Get(uint32_t callId, media::CallFigures& out) const;

private:
    mutable DuRezoviz::Mutex m_mutex;
    std::map<uint32_t, media::CallFigures> m_running GUARDED_BY(m_mutex);
    uint32_t m_newest GUARDED_BY(m_mutex) = 0;
    uint32_t m_lastEnded GUARDED_BY(m_mutex) = 0;
    media::CallFigures m_last GUARDED_BY(m_mutex);
};

}  // namespace caas
