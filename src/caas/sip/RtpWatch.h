#pragma once
// Media liveness of one call: whether the far party has sent no RTP for longer than a call
// may go without it (rtp_timeout), the sign of a far end that is gone without a BYE (a
// crashed phone, a network that dropped the call's path). Used from one thread at a time
// (the engine's); the clock is the caller's (milliseconds, monotonic), so tests drive it.
//
// RTP is due while the call is connected and the far party says it sends to us (its SDP:
// sendrecv, with an address). The wait starts afresh when RTP becomes due and at every
// packet heard. While the far party holds the call, or says it sends nothing (its SDP:
// sendonly, inactive, recvonly, or the address 0.0.0.0), nothing is due, however long.
#include <cstdint>

namespace caas::media {

class RtpWatch {
public:
    // timeoutMs 0: the watch is off, Expired is never true.
    explicit RtpWatch(uint64_t timeoutMs) : m_timeoutMs(timeoutMs) {}

    // Whether RTP is due from now on. Due again while due changes nothing: a session
    // refresh does not hide a stream that stopped before it.
    void Expect(bool due, uint64_t nowMs);
    // RTP arrived (counted by the caller since its last look).
    void Heard(uint64_t nowMs);
    // True when RTP has been due for the timeout and none came in that time.
    bool Expired(uint64_t nowMs) const;
    uint64_t TimeoutMs() const { return m_timeoutMs; }

private:
    uint64_t m_timeoutMs;
    bool m_due = false;
    uint64_t m_since = 0;  // the start of the current wait
};

}  // namespace caas::media
