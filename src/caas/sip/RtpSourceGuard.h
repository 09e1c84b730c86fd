#pragma once
// Which addresses a call takes RTP from. A stranger who knows (or guesses) a call's RTP port
// must not be heard: its packets, with a new SSRC each, would throw the jitter buffer back
// to the start again and again (the call goes silent), or put its own audio into the call.
// Used from one thread at a time (the engine's); the clock is the caller's (milliseconds,
// monotonic), so tests drive it.
//
// The rules:
// - Before the call is up (early media, the answer on its way) only the address the far
//   party's SDP names is heard; whoever else sends is dropped and remembered (a few of them).
// - Once the call is up, the SDP's address latches for the rest of the call the moment it
//   sends. A far party behind NAT sends from its public address, which is not the one its SDP
//   names: the first other source after the call is up latches too, but only for a trial of
//   kSettleMs, in which the SDP's address still takes the latch over. After the trial the
//   latch is final: every other source is dropped.
// - A source that already sent before the call was up (a stranger spraying the port) does not
//   latch in the trial; it may latch only after it, when no one else has.
// - A new description from the far party naming another address (it moved) starts over:
//   the latch is gone and a new trial begins. One naming no address (0.0.0.0, a hold)
//   changes nothing.
// - A new SSRC is the jitter buffer's business: only the latched (or, before the call is up,
//   the SDP's) source gets that far, so only it can start a stream anew.
//
// Our audio goes to the latched address once the latch is final (symmetric RTP: the NAT
// lets the far party's packets through only from where it sent them), to the SDP's address
// before.
#include <cstddef>
#include <cstdint>

namespace caas::media {

// An IPv4 transport address, in host byte order. ip 0 is no address.
struct RtpSource {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool IsSet() const { return ip != 0 && port != 0; }
    bool operator==(const RtpSource& o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const RtpSource& o) const { return !(*this == o); }
};

class RtpSourceGuard {
public:
    static constexpr uint64_t kSettleMs = 2000;
    static constexpr size_t kEarlyKept = 8;

    // The address the far party's latest SDP names.
    void SetPeer(RtpSource sdp, uint64_t nowMs);
    // The call is up (answered); again changes nothing.
    void Up(uint64_t nowMs);
    // Whether a packet from `from` is heard; counted either way.
    bool Admit(RtpSource from, uint64_t nowMs);
    // Where our audio goes: the final latch, else the SDP's address.
    RtpSource SendTo() const { return m_final ? m_latch : m_sdp; }
    RtpSource Latched() const { return m_latch; }
    bool Final() const { return m_final; }

    struct Stats {
        uint64_t admitted = 0;
        uint64_t dropped = 0;  // packets from a source that is not the call's
        uint64_t latches = 0;  // a source latched (a trial one taken over counts again)
    };
    const Stats& stats() const { return m_stats; }

private:
    bool SeenEarly(const RtpSource& s) const;
    void Remember(const RtpSource& s);
    void Latch(const RtpSource& s, bool final);

    RtpSource m_sdp;
    bool m_up = false;
    uint64_t m_trialStart = 0;  // when the call came up, or the far party moved
    RtpSource m_latch;
    bool m_final = false;
    RtpSource m_early[kEarlyKept];
    size_t m_earlyCount = 0, m_earlyNext = 0;
    Stats m_stats;
};

}  // namespace caas::media
