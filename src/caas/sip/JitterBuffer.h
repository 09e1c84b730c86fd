#pragma once
// The receive path of a call. Used from one thread at a time (the engine's).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "caas/sip/G711.h"
#include "caas/sip/Plc.h"

namespace caas::media {

// RTP packets of any length (10 to 120 ms), in any order, one 20 ms frame out per tick.
//
// Samples are placed by their RTP timestamp, so a packet may span any part of a frame (a
// 30 ms packet is a frame and a half); the sequence number only counts (lost, reordered,
// a restart of the stream). Playout runs one frame a Get from the playout point; samples
// missing at their turn are concealed (Plc), a packet whose samples' turn has passed is
// late (its part still ahead is kept).
//
// The depth adapts. Its target is one frame plus three times the interarrival jitter
// (RFC 3550's estimate) plus a boost that late packets and running dry add at once and
// that decays over some seconds, between 20 and 200 ms. The buffer is measured at every
// Get by what it holds ahead of the playout point; the lowest of that over a second is
// held near the target: a surplus of 30 ms or more loses 10 to 20 ms (crossfaded at the lag
// that best matches the signal), a shortfall (within 5 ms of running dry, or below the
// target) gains a concealed frame, each in a quiet frame or, after two seconds without
// one, in any. After a late packet the concealed frames go in at once. That also takes up
// a far party's clock running faster or slower than ours. Running dry, it conceals (fading
// to silence) and fills up to the target before it plays on.
//
// A new SSRC, a sequence number kResyncGap or more away from the highest, or a newer
// packet whose timestamp lies two seconds or more from the playout point starts over (a
// resync); a packet far ahead within that pushes the playout point on (overflow).
class JitterBuffer {
public:
    static constexpr int kResyncGap = 200;              // packets
    static constexpr uint32_t kMinDepth = kFrame;       // 20 ms
    static constexpr uint32_t kMaxDepth = 10 * kFrame;  // 200 ms
    static constexpr size_t kMaxPacket = 6 * kFrame;    // 120 ms; more is cut

    JitterBuffer();
    // One packet as it arrives (nowMs: the receiving clock, for the jitter estimate).
    void Put(uint32_t ssrc, uint16_t seq, uint32_t timestamp, const int16_t* samples, size_t n, uint64_t nowMs);
    // The next 20 ms to play. True when it holds received audio (in part or whole); false
    // for silence before the first packet and while filling up, and for a frame concealed
    // whole.
    bool Get(int16_t* frame /* kFrame samples */);
    // Concealment of missing audio on (the default) or off (silence), for measurements.
    void SetConcealment(bool on) { m_plc.Enable(on); }
    bool Concealment() const { return m_plc.Enabled(); }

    // What the receive path saw: the statistics of a call.
    struct Stats {
        uint64_t received = 0;   // packets put, whatever became of them
        uint64_t lost = 0;       // packets that never came (RFC 3550: expected less received)
        uint64_t late = 0;       // packets that came after (some of) their samples' turn
        uint64_t duplicate = 0;  // packets whose samples were all held already
        uint64_t reordered = 0;  // packets older than one received before them
        uint64_t resyncs = 0;    // the stream started over
        uint64_t overflow = 0;   // frames of received audio pushed out unplayed
        uint64_t played = 0;     // frames that held received audio
        uint64_t concealed = 0;  // frames with concealed samples (losses, late packets, running dry)
        uint64_t underflows = 0; // times the buffer ran dry while playing
        uint64_t dropped = 0;    // samples taken out to shrink the buffer
        uint64_t inserted = 0;   // samples of concealment put in to grow it
        double jitterMs = 0;     // interarrival jitter (RFC 3550), the latest estimate
        uint32_t depthMs = 0;    // the target depth now
        uint32_t levelMs = 0;    // audio held ahead of the playout point at the last Get
        uint32_t longestGapMs = 0;  // the longest run of concealed samples
    };
    const Stats& stats() const { return m_stats; }

private:
    static constexpr uint32_t kRing = 4096;  // samples, a power of two: 512 ms
    static constexpr uint32_t kMaxAhead = kRing - kMaxPacket - 2 * kFrame;
    static constexpr int kWindow = 50;       // Gets (1 s) over which the lowest level is taken

    void sync(uint32_t ssrc, uint16_t seq, uint32_t ts);
    uint32_t target() const;
    int32_t ahead() const { return static_cast<int32_t>(m_end - m_play); }
    bool present(uint32_t ts) const { return m_have[ts & (kRing - 1)] != 0; }
    bool playFrom(uint32_t ts, int16_t* out, size_t n);  // n samples from ts, gaps concealed; any heard?
    void conceal(int16_t* out, size_t n);
    void shrink(int16_t* frame, uint32_t k);  // plays a frame taking kFrame + k samples
    bool quiet(uint32_t ts) const;
    void endGap();

    std::vector<int16_t> m_samples;
    std::vector<uint8_t> m_have;
    Plc m_plc;
    bool m_synced = false, m_playing = false, m_everPlayed = false;
    uint32_t m_ssrc = 0;
    uint32_t m_play = 0;  // the timestamp of the next sample to play
    uint32_t m_end = 0;   // one past the newest sample held
    // Sequence numbers (RFC 3550's counting).
    uint16_t m_baseSeq = 0, m_maxSeq = 0;
    uint32_t m_cycles = 0;
    uint64_t m_streamReceived = 0, m_lostBefore = 0;
    // Jitter and depth.
    bool m_haveTransit = false;
    int64_t m_transit = 0;
    double m_jitter = 0;      // in samples
    double m_boost = 0;       // samples added by late packets, decaying
    uint32_t m_insertDue = 0; // samples to insert at once
    int32_t m_low = 0;        // the lowest level in this window
    int m_windowGets = 0;
    uint32_t m_shrinkDue = 0, m_growDue = 0;  // samples, once a window found a surplus or a shortfall
    int m_waited = 0;                          // Gets a due change has waited for a quiet frame
    uint32_t m_lastPacket = 0;                 // samples in the last packet
    uint64_t m_gap = 0;       // concealed samples in a row
    Stats m_stats;
};

}  // namespace caas::media
