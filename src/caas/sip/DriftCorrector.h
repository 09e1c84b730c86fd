#pragma once
// The sound card's clock against the call's 20 ms tick. The tick puts a frame into the ring
// the card plays from (and takes one from the ring the card records into) every 20 ms of
// the system's clock, while the card moves samples at its own crystal's pace: 100 ppm apart,
// a ring gains or loses 48 ms in ten minutes, and then either the card plays silence or
// the ring drops audio. The corrector holds the ring's level near a target by taking out or
// putting in single samples, where the signal changes least, in quiet frames while the
// level is near the target and in any frame when it strays further. No thread: the tick
// (engine thread) calls it; the ring's level is read under the ring's own lock.
#include <cstddef>
#include <cstdint>

#include "caas/sip/G711.h"

namespace caas::media {

class DriftCorrector {
public:
    static constexpr int kWindow = 50;  // ticks (1 s) over which the ring's lowest level is taken
    // target: the lowest level to hold (samples); band: how far it may stray before a
    // correction waits for no quiet frame.
    explicit DriftCorrector(int target = 2 * static_cast<int>(kFrame), int band = static_cast<int>(kFrame) / 4);

    // Once a tick, before its frame goes into or out of the ring: the ring's level now and
    // whether this tick's frame is quiet. The answer: samples the ring holds in surplus
    // (positive) or lacks (negative) that this tick takes away or adds: 0 mostly, 1 or -1
    // while drift is corrected, more at once only when the ring ran dry or far over (at
    // the start, after a stall).
    int Tick(int level, bool quiet);

    struct Stats {
        uint64_t removed = 0, inserted = 0;  // single samples
        uint64_t jumps = 0;                  // corrections at once
        int lowest = 0;                      // the last window's lowest level
    };
    const Stats& stats() const { return m_stats; }

private:
    int m_target, m_band;
    int m_low = 0, m_gets = 0, m_window = 5;  // the first window is short: the ring starts empty
    int m_pending = 0;                        // samples to correct, one a tick
    int m_deviation = 0;                      // of the last window's lowest level
    Stats m_stats;
};

// in (nIn samples) made nOut samples, nOut = nIn - 1 or nIn + 1 (or nIn: a copy): one sample
// taken out, or one put in, where the signal changes least.
void Refit(const int16_t* in, size_t nIn, int16_t* out, size_t nOut);
// True when a frame's RMS is below about -38 dBov.
bool QuietFrame(const int16_t* frame, size_t n);

}  // namespace caas::media
