/*
 * Gathers the media figures of one call and turns them into a snapshot with a quality estimate.
 * Arrived and Report update running values; Figures joins them with the counts ReadReceivePath
 * took from the jitter buffer and passes delay and loss to RateCall, and DescribeCall prints the
 * result. Start comes first, or the duration counts from the clock's zero. Local times are in
 * milliseconds, but Report needs the arrival in compact NTP form, on the same clock as the sender
 * reports echoed in LSR.
 */
#include "caas/sip/CallStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "caas/sip/EModel.h"
#include "caas/sip/RtpReceiver.h"

namespace caas::media {

ReceiveFigures ReadReceivePath(const RtpReceiver& rx) {
    const JitterBuffer::Stats& s = rx.JitterStats();
    ReceiveFigures f;
    f.received = s.received;
    f.played = s.played;
    f.lost = s.lost;
    f.late = s.late;
    f.duplicates = s.duplicate;
    // Rounded up to whole 20 ms frames: 41 ms gives 60 / 20 = 3. An empty buffer still counts as
    // one frame.
    f.depthFrames = std::max<size_t>(1, (s.depthMs + 19) / 20);  // the adaptive buffer's depth now
    f.concealment = rx.Concealment();
    return f;
}

bool RoundTripMs(uint32_t arrival, uint32_t lsr, uint32_t dlsr, double& rttMs) {
    if (lsr == 0) return false;
    const uint32_t d = arrival - lsr - dlsr;  // modulo 2^32: the compact form wraps every 18 h
    // The top bit set means a negative difference, so rttMs stays untouched.
    if (d & 0x80000000u) return false;
    // The low 16 bits are fractions of a second: d = 32768 is 500 ms.
    rttMs = static_cast<double>(d) * 1000.0 / 65536.0;
    return true;
}

uint32_t NtpCompact(uint64_t unixMicros) {
    const uint64_t sec = unixMicros / 1000000 + 2208988800ull;  // NTP counts from 1900
    // Scaled before the division to keep the fraction: 500000 us becomes 32768, half of 65536.
    const uint64_t frac = ((unixMicros % 1000000) << 16) / 1000000;
    return static_cast<uint32_t>(((sec & 0xffff) << 16) | frac);
}

void CallStats::Start(uint64_t nowMs) { m_startMs = nowMs; }

void CallStats::Arrived(uint32_t ssrc, uint32_t rtpTs, uint64_t nowMs) {
    const int64_t transit = static_cast<int64_t>(nowMs * (kRate / 1000)) - static_cast<int64_t>(rtpTs);
    // Measured across a change of SSRC too, since the silence is real either way. nowMs must not
    // go back: the subtraction is unsigned.
    if (m_haveArrival) m_longestGapMs = std::max(m_longestGapMs, nowMs - m_lastArrivalMs);
    // Another SSRC has its own timestamp base, so its first packet only sets the reference and the
    // jitter so far is kept.
    if (m_haveArrival && ssrc == m_ssrc) {
        // RFC 3550 A.8: J += (|D| - J) / 16, D the change in transit time. The timestamps
        // wrap at 2^32: the difference is taken in 32 bits.
        const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - m_lastTransit));
        // A packet 5 ms off gives |d| = 40 and lifts a jitter of 0 to 2.5 units.
        m_jitter += (std::abs(static_cast<double>(d)) - m_jitter) / 16.0;
    }
    m_haveArrival = true;
    m_ssrc = ssrc;
    m_lastTransit = transit;
    m_lastArrivalMs = nowMs;
}

void CallStats::Report(int32_t cumLost, uint32_t jitter, uint32_t lsr, uint32_t dlsr, uint32_t arrivalNtp) {
    ++m_reports;
    // The cumulative loss is signed, as duplicates can push it below zero; that counts as no loss.
    m_farLost = cumLost > 0 ? static_cast<uint64_t>(cumLost) : 0;
    m_farJitterMs = static_cast<double>(jitter) * 1000.0 / kRate;
    double rtt = 0;
    // A report without a usable time leaves the last known round trip in place.
    if (RoundTripMs(arrivalNtp, lsr, dlsr, rtt)) {
        m_rttKnown = true;
        m_rttMs = rtt;
    }
}

// Changes no state, so it can be asked at any moment of the call. With a 40 ms round trip and a
// depth of 3 frames, the one-way delay is 20 + 4 * 20 = 100 ms.
CallFigures CallStats::Figures(const ReceiveFigures& rx, uint64_t nowMs) const {
    CallFigures f;
    f.durationMs = nowMs > m_startMs ? nowMs - m_startMs : 0;
    f.sent = m_sent;
    f.receive = rx;
    f.jitterMs = m_jitter * 1000.0 / kRate;
    f.longestGapMs = m_longestGapMs;
    f.reports = m_reports;
    f.rttKnown = m_rttKnown;
    f.rttMs = m_rttMs;
    f.farLost = m_farLost;
    f.farJitterMs = m_farJitterMs;
    // Mouth to ear: half the round trip (none known: the network taken as instant), the
    // jitter buffer's hold and one frame of packetisation.
    f.oneWayDelayMs = (m_rttKnown ? m_rttMs / 2 : 0) + static_cast<double>((rx.depthFrames + 1) * kFrame * 1000 / kRate);
    // 98 played and 2 lost make 2 percent; before any frame is due the loss is 0, not a division
    // by zero.
    const uint64_t due = rx.played + rx.lost;
    f.lossPercent = due ? 100.0 * static_cast<double>(rx.lost) / static_cast<double>(due) : 0;
    EModelInput in;
    in.oneWayDelayMs = f.oneWayDelayMs;
    in.lossPercent = f.lossPercent;
    in.concealment = rx.concealment;
    const EModelResult e = RateCall(in);
    f.r = e.r;
    f.mos = e.mos;
    return f;
}

std::string DescribeCall(const CallFigures& f) {
    char rtt[32] = "unknown";
    if (f.rttKnown) std::snprintf(rtt, sizeof rtt, "%.1f ms", f.rttMs);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%llu s, sent %llu received %llu lost %llu late %llu duplicates %llu jitter %.1f ms rtt %s "
                  "longest gap %llu ms; far end: %llu reports, lost %llu jitter %.1f ms; MOS %.2f (R %.1f)",
                  static_cast<unsigned long long>(f.durationMs / 1000), static_cast<unsigned long long>(f.sent),
                  static_cast<unsigned long long>(f.receive.received), static_cast<unsigned long long>(f.receive.lost),
                  static_cast<unsigned long long>(f.receive.late),
                  static_cast<unsigned long long>(f.receive.duplicates), f.jitterMs, rtt,
                  static_cast<unsigned long long>(f.longestGapMs), static_cast<unsigned long long>(f.reports),
                  static_cast<unsigned long long>(f.farLost), f.farJitterMs, f.mos, f.r);
    return line;
}

}  // namespace caas::media
