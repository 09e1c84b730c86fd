#pragma once
// The receive path of a call's RTP, after the packet's header is read: whose packet it is
// (RtpSourceGuard), whether it is audio of the call's codec, then G.711 into the jitter
// buffer. Used from one thread at a time (the engine's); the clock is the caller's.
#include <cstddef>
#include <cstdint>

#include "caas/sip/G711.h"
#include "caas/sip/JitterBuffer.h"
#include "caas/sip/RtpSourceGuard.h"

namespace caas::media {

// What the receive path needs of an RTP header.
struct RtpHeader {
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
};

class RtpReceiver {
public:
    // At most 120 ms of audio in one packet; more is cut.
    static constexpr size_t kMaxSamples = JitterBuffer::kMaxPacket;

    RtpSourceGuard& Guard() { return m_guard; }
    const RtpSourceGuard& Guard() const { return m_guard; }
    void SetCodec(Codec c) { m_codec = c; }
    Codec GetCodec() const { return m_codec; }
    // Before the media run, packets are let in (they show the far party is there) but not
    // played.
    void SetPlaying(bool playing) { m_playing = playing; }

    // One packet. True when it came from the call's far party (audio or not: events and
    // comfort noise show it is there too); its audio, when of the call's codec, goes into
    // the jitter buffer.
    bool Receive(RtpSource from, const RtpHeader& hdr, const uint8_t* payload, size_t n, uint64_t nowMs);
    // The next 20 ms to play (JitterBuffer::Get).
    bool Get(int16_t* frame) { return m_jitter.Get(frame); }
    // Loss concealment on (the default) or off, for measurements.
    void SetConcealment(bool on) { m_jitter.SetConcealment(on); }
    bool Concealment() const { return m_jitter.Concealment(); }

    struct Stats {
        uint64_t ssrcChanges = 0;  // new streams from the far party's source
    };
    const Stats& stats() const { return m_stats; }
    const JitterBuffer::Stats& JitterStats() const { return m_jitter.stats(); }
    const RtpSourceGuard::Stats& GuardStats() const { return m_guard.stats(); }

private:
    RtpSourceGuard m_guard;
    JitterBuffer m_jitter;
    Codec m_codec = Codec::Pcmu;
    bool m_playing = false;
    bool m_haveSsrc = false;
    uint32_t m_ssrc = 0;
    Stats m_stats;
};

}  // namespace caas::media
