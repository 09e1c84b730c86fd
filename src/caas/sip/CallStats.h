#pragma once
// The figures of one call's media: packets each way, what the receive path lost, found late
// or twice, the interarrival jitter of the far party's RTP (RFC 3550), the longest gap in
// it, the round-trip time from the far party's RTCP receiver reports, what those reports
// say of our stream, and the E-model's estimate of the call's quality (EModel.h). Fed by
// the call on the engine's thread; no thread, no clock of its own: every time is handed in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "caas/sip/JitterBuffer.h"

namespace caas::media {

class RtpReceiver;

// What the receive path says of the far party's audio. ReadReceivePath is the one place
// that reads it from the jitter buffer.
struct ReceiveFigures {
    uint64_t received = 0;    // audio packets taken in
    uint64_t played = 0;      // frames played from a packet
    uint64_t lost = 0;        // frames missing when their turn came
    uint64_t late = 0;        // packets that came after their turn
    uint64_t duplicates = 0;  // packets received twice
    size_t depthFrames = 3;   // the jitter buffer's delay, in frames
    bool concealment = false; // lost frames are concealed rather than played as silence
};
ReceiveFigures ReadReceivePath(const RtpReceiver& rx);

// A call's figures so far; a copy, for the status query and the call's end.
struct CallFigures {
    uint64_t durationMs = 0;  // since the media started
    uint64_t sent = 0;        // RTP packets sent
    ReceiveFigures receive;
    double jitterMs = 0;        // interarrival jitter of the far party's audio
    uint64_t longestGapMs = 0;  // the longest time between two of their packets
    uint64_t reports = 0;       // RTCP receiver report blocks about our stream received
    bool rttKnown = false;
    double rttMs = 0;            // the last round-trip time from their report
    uint64_t farLost = 0;        // of our packets, lost on the way (their last report)
    double farJitterMs = 0;      // the jitter they see in ours (their last report)
    double oneWayDelayMs = 0;    // the E-model's input: rtt/2 + the jitter buffer + a frame
    double lossPercent = 0;      // the E-model's input: frames lost of those due
    double r = 0, mos = 0;       // the E-model's rating and MOS estimate
};

// "5 s, sent 250 received 249 lost 1 late 0 duplicates 0 jitter 2.1 ms rtt 40.0 ms longest
// gap 60 ms; far end: 1 reports, lost 0 jitter 1.0 ms; MOS 4.35 (R 88.9)": the figures as
// one line of the logs.
std::string DescribeCall(const CallFigures& f);

// The round-trip time of RFC 3550 6.4.1 from a reception report's LSR and DLSR and the
// report's arrival, all in the compact NTP form (16.16 seconds): A - LSR - DLSR. False
// when the report gives none (LSR 0: no sender report of ours reached them yet) or the
// difference is negative (clocks in between went back).
bool RoundTripMs(uint32_t arrival, uint32_t lsr, uint32_t dlsr, double& rttMs);

// The wall clock in RTCP's compact NTP form (the middle 32 bits of the 64-bit NTP time),
// from Unix microseconds.
uint32_t NtpCompact(uint64_t unixMicros);

class CallStats {
public:
    // The media start: the duration counts from nowMs.
    void Start(uint64_t nowMs);
    void Sent() { ++m_sent; }
    // One audio packet of the far party arrived at nowMs (its RTP timestamp: 8 kHz units).
    void Arrived(uint32_t ssrc, uint32_t rtpTs, uint64_t nowMs);
    // A reception report block of theirs about our stream, arrived at arrivalNtp (compact
    // form): cumulative loss, interarrival jitter (8 kHz units), LSR, DLSR.
    void Report(int32_t cumLost, uint32_t jitter, uint32_t lsr, uint32_t dlsr, uint32_t arrivalNtp);
    // The figures at nowMs with the receive path's.
    CallFigures Figures(const ReceiveFigures& rx, uint64_t nowMs) const;

private:
    uint64_t m_startMs = 0;
    uint64_t m_sent = 0;
    bool m_haveArrival = false;
    uint32_t m_ssrc = 0;
    uint64_t m_lastArrivalMs = 0;
    int64_t m_lastTransit = 0;
    double m_jitter = 0;  // 8 kHz units
    uint64_t m_longestGapMs = 0;
    uint64_t m_reports = 0;
    bool m_rttKnown = false;
    double m_rttMs = 0;
    uint64_t m_farLost = 0;
    double m_farJitterMs = 0;
};

}  // namespace caas::media
