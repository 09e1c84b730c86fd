#pragma once
// The receive path of a call. Used from one thread at a time (the engine's).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "caas/sip/G711.h"

namespace caas::media {

// RTP packets in any order, one frame out per 20 ms tick. Each packet carries one frame
// (a shorter one is padded with silence, a longer one cut); its sequence number places it.
// Timestamps are not needed for that and are not used.
//
// After the first packet of a stream (an SSRC) the buffer waits until the packets received
// span depth frames (seq .. seq+depth-1, in any order), then plays one frame per Get: a
// frame plays depth-1 ticks after it would have arrived in order, so a packet up to that
// much behind its place is still on time. It holds up to 2*depth frames, so a packet that
// arrives early, ahead of others, waits for its turn. A frame missing when its turn comes
// while later ones wait is lost (silence); a packet whose turn has passed is late, one
// already held a duplicate (both dropped). A packet 2*depth or more ahead of the frame due
// pushes the oldest frames out (overflow; missing ones among them count as lost) until it
// lies depth-1 ahead. When the buffer runs dry it waits for depth frames again. A new
// SSRC, or a sequence number kResyncGap or more frames away from the one due, starts over
// (a resync).
class JitterBuffer {
public:
    static constexpr int kResyncGap = 200;

    explicit JitterBuffer(size_t depthFrames = 3);  // 1..50
    void Put(uint32_t ssrc, uint16_t seq, uint32_t timestamp, const int16_t* samples, size_t n);
    // The next 20 ms to play. False (frame filled with silence) before the first packet,
    // while filling up, for a lost frame and while empty; true for a received frame.
    bool Get(int16_t* frame /* kFrame samples */);
    struct Stats {
        uint64_t received = 0, played = 0, lost = 0, reordered = 0, duplicate = 0, late = 0, resyncs = 0;
        uint64_t overflow = 0;  // received frames pushed out unplayed by packets far ahead
    };
    const Stats& stats() const { return m_stats; }

private:
    struct Slot {
        bool full = false;
        int16_t samples[kFrame];
    };
    void sync(uint32_t ssrc, uint16_t seq);
    Slot& at(int ahead) { return m_slots[(m_head + static_cast<size_t>(ahead)) % m_slots.size()]; }  // of m_next
    void advance();  // m_next moves on
    size_t held() const;

    int m_depth;
    std::vector<Slot> m_slots;  // 2*depth: the frames m_next .. m_next+2*depth-1
    bool m_synced = false;
    bool m_playing = false;
    uint32_t m_ssrc = 0;
    uint16_t m_next = 0;     // the frame Get plays next
    size_t m_head = 0;       // its slot
    uint16_t m_highest = 0;  // the highest sequence number received in this stream
    Stats m_stats;
};

}  // namespace caas::media
