#include "caas/sip/JitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace caas::media {

namespace {

constexpr uint32_t kHalf = kFrame / 2;           // 10 ms
constexpr int kQuiet = 400;                      // RMS below which a frame may be cut or stretched
constexpr int kPatience = 100;                   // Gets (2 s) a due change waits for a quiet frame
constexpr int32_t kResyncSamples = 2 * kRate;    // a newer packet this far from the playout point
constexpr double kBoostDecay = 1.0 / 500;        // per Get: about 10 s

}  // namespace

JitterBuffer::JitterBuffer() : m_samples(kRing), m_have(kRing) {}

uint32_t JitterBuffer::target() const {
    double t = static_cast<double>(kFrame) + 3 * m_jitter + m_boost;
    return static_cast<uint32_t>(std::clamp(t, static_cast<double>(kMinDepth), static_cast<double>(kMaxDepth)));
}

void JitterBuffer::sync(uint32_t ssrc, uint16_t seq, uint32_t ts) {
    std::fill(m_have.begin(), m_have.end(), uint8_t(0));
    if (m_synced) m_lostBefore = m_stats.lost;
    m_synced = true;
    m_playing = false;
    m_everPlayed = false;
    m_ssrc = ssrc;
    m_play = ts;
    m_end = ts;
    m_baseSeq = m_maxSeq = seq;
    m_cycles = 0;
    m_streamReceived = 0;
    m_haveTransit = false;
    m_insertDue = 0;
    m_windowGets = 0;
}

void JitterBuffer::Put(uint32_t ssrc, uint16_t seq, uint32_t ts, const int16_t* samples, size_t n, uint64_t nowMs) {
    ++m_stats.received;
    if (n > kMaxPacket) n = kMaxPacket;
    if (!m_synced) {
        sync(ssrc, seq, ts);
    } else {
        const int d = static_cast<int16_t>(static_cast<uint16_t>(seq - m_maxSeq));
        const int32_t td = static_cast<int32_t>(ts - m_play);
        if (ssrc != m_ssrc || d >= kResyncGap || d <= -kResyncGap ||
            (d > 0 && (td >= kResyncSamples || td <= -kResyncSamples))) {
            ++m_stats.resyncs;
            sync(ssrc, seq, ts);
        }
    }

    // Counting by sequence number.
    const int d = static_cast<int16_t>(static_cast<uint16_t>(seq - m_maxSeq));
    if (d > 0) {
        if (seq < m_maxSeq) ++m_cycles;
        m_maxSeq = seq;
    } else if (d < 0) {
        ++m_stats.reordered;
    }

    // Interarrival jitter, in samples: how the transit time varies from packet to packet.
    const int32_t transit = static_cast<int32_t>(static_cast<uint32_t>(nowMs * (kRate / 1000)) - ts);
    if (m_haveTransit) {
        const double dd = std::fabs(static_cast<double>(transit) - static_cast<double>(m_transit));
        m_jitter += (dd - m_jitter) / 16;
        m_stats.jitterMs = m_jitter * 1000 / kRate;
    }
    m_transit = transit;
    m_haveTransit = true;

    auto countLost = [&](bool unique) {
        if (unique) ++m_streamReceived;
        const int64_t expected = static_cast<int64_t>(m_cycles) * 65536 + m_maxSeq - m_baseSeq + 1;
        const int64_t lost = expected - static_cast<int64_t>(m_streamReceived);
        m_stats.lost = m_lostBefore + static_cast<uint64_t>(std::max<int64_t>(lost, 0));
    };
    if (!samples || n == 0) {
        countLost(true);
        return;
    }

    uint32_t start = ts;
    const uint32_t end = ts + static_cast<uint32_t>(n);
    const int32_t behind = static_cast<int32_t>(m_play - start);
    if (behind > 0) {
        if (!m_everPlayed && static_cast<int32_t>(m_end - start) <= static_cast<int32_t>(kMaxAhead)) {
            m_play = start;  // an earlier packet of a stream not yet playing: it starts there
        } else {
            // Late: the buffer should have been that much deeper, and becomes so at once.
            ++m_stats.late;
            const double room = static_cast<double>(kMaxDepth - kMinDepth);
            const uint32_t grow = (static_cast<uint32_t>(behind) + kHalf - 1) / kHalf * kHalf;
            m_boost = std::min(m_boost + grow, room);
            m_insertDue = std::min<uint32_t>(m_insertDue + grow, kMaxDepth);
            if (static_cast<int32_t>(end - m_play) <= 0) {
                countLost(true);
                return;
            }
            samples += behind;
            n -= static_cast<size_t>(behind);
            start = m_play;
        }
    }
    // Far ahead: the playout point moves on so that the packet ends at the target depth.
    if (static_cast<int32_t>(end - m_play) > static_cast<int32_t>(kMaxAhead)) {
        const uint32_t to = end - target();
        uint32_t pushed = 0;
        for (uint32_t t = m_play; static_cast<int32_t>(to - t) > 0; ++t) {
            uint8_t& h = m_have[t & (kRing - 1)];
            pushed += h;
            h = 0;
        }
        m_stats.overflow += (pushed + kFrame - 1) / kFrame;
        m_play = to;
        if (static_cast<int32_t>(m_end - m_play) < 0) m_end = m_play;
        if (static_cast<int32_t>(start - m_play) < 0) {
            samples += m_play - start;
            n -= m_play - start;
            start = m_play;
        }
    }
    size_t fresh = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t at = (start + static_cast<uint32_t>(i)) & (kRing - 1);
        if (m_have[at]) continue;
        m_have[at] = 1;
        m_samples[at] = samples[i];
        ++fresh;
    }
    if (fresh == 0) {
        ++m_stats.duplicate;
        countLost(false);
        return;
    }
    countLost(true);
    if (static_cast<int32_t>(end - m_end) > 0) m_end = end;
    m_lastPacket = static_cast<uint32_t>(n);
}

void JitterBuffer::endGap() { m_gap = 0; }

void JitterBuffer::conceal(int16_t* out, size_t n) {
    m_plc.Conceal(out, n);
    m_gap += n;
    m_stats.longestGapMs = std::max(m_stats.longestGapMs, static_cast<uint32_t>(m_gap * 1000 / kRate));
}

bool JitterBuffer::playFrom(uint32_t ts, int16_t* out, size_t n) {
    bool anyGood = false, anyMissing = false;
    size_t i = 0;
    while (i < n) {
        const bool have = present(ts + static_cast<uint32_t>(i));
        size_t j = i;
        while (j < n && present(ts + static_cast<uint32_t>(j)) == have) {
            const uint32_t at = (ts + static_cast<uint32_t>(j)) & (kRing - 1);
            if (have) out[j] = m_samples[at];
            m_have[at] = 0;
            ++j;
        }
        if (have) {
            m_plc.Good(out + i, j - i);
            endGap();
            anyGood = true;
        } else {
            conceal(out + i, j - i);
            anyMissing = true;
        }
        i = j;
    }
    if (anyGood) ++m_stats.played;
    if (anyMissing) ++m_stats.concealed;
    return anyGood;
}

bool JitterBuffer::quiet(uint32_t ts) const {
    double e = 0;
    for (uint32_t i = 0; i < kFrame; ++i) {
        const uint32_t at = (ts + i) & (kRing - 1);
        if (m_have[at]) e += static_cast<double>(m_samples[at]) * m_samples[at];
    }
    return e < static_cast<double>(kQuiet) * kQuiet * kFrame;
}

// One frame out of kFrame + k samples: the frame at the playout point crossfaded into the
// one k later, k chosen (within k/2..k) where the two look most alike so that a tone or a
// voice does not beat. The caller has made sure all of it is there.
void JitterBuffer::shrink(int16_t* frame, uint32_t k) {
    auto s = [&](uint32_t off) { return static_cast<double>(m_samples[(m_play + off) & (kRing - 1)]); };
    uint32_t best = k;
    double bestScore = -1e300;
    for (uint32_t lag = k / 2; lag <= k; ++lag) {
        double xy = 0, yy = 1;
        for (uint32_t i = 0; i < kFrame; i += 2) {
            xy += s(i) * s(lag + i);
            yy += s(lag + i) * s(lag + i);
        }
        const double score = xy > 0 ? xy * xy / yy : -xy * xy / yy;
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    for (uint32_t i = 0; i < kFrame; ++i) {
        const double w = (i + 0.5) / kFrame;
        frame[i] = static_cast<int16_t>(std::lround((1 - w) * s(i) + w * s(best + i)));
    }
    for (uint32_t i = 0; i < kFrame + best; ++i) m_have[(m_play + i) & (kRing - 1)] = 0;
    m_play += kFrame + best;
    m_plc.Good(frame, kFrame);
    endGap();
    ++m_stats.played;
    m_stats.dropped += best;
}

bool JitterBuffer::Get(int16_t* frame) {
    std::fill(frame, frame + kFrame, int16_t(0));
    const uint32_t T = target();
    m_stats.depthMs = T * 1000 / kRate;
    if (!m_synced) return false;
    const int32_t a = ahead();
    m_stats.levelMs = static_cast<uint32_t>(std::max(a, 0)) * 1000 / kRate;
    if (!m_playing) {
        // Fill up: the target, and a frame more than the last packet brings (packets of
        // 30 ms and more come less often than a frame is played), at most 40 ms to start.
        const uint32_t start = std::max<uint32_t>(T, kFrame + std::clamp<uint32_t>(m_lastPacket, kHalf, kFrame));
        if (a < static_cast<int32_t>(start)) {
            if (m_everPlayed) conceal(frame, kFrame);  // the loss fades on
            if (m_everPlayed) ++m_stats.concealed;
            return false;
        }
        m_playing = m_everPlayed = true;
        m_windowGets = 0;
        m_shrinkDue = m_growDue = 0;
    }
    if (a < static_cast<int32_t>(kFrame)) {
        // Dry: conceal, and fill up again to a deeper target.
        ++m_stats.underflows;
        m_playing = false;
        m_boost = std::min(m_boost + kFrame, static_cast<double>(kMaxDepth - kMinDepth));
        conceal(frame, kFrame);
        ++m_stats.concealed;
        return false;
    }
    m_boost -= m_boost * kBoostDecay;

    // A late packet: grow at once, a concealed frame at a time, up to the new target.
    if (m_insertDue > 0) {
        if (a < static_cast<int32_t>(T)) {
            conceal(frame, kFrame);
            ++m_stats.concealed;
            m_stats.inserted += kFrame;
            m_insertDue = m_insertDue > kFrame ? m_insertDue - kFrame : 0;
            m_windowGets = 0;
            return false;
        }
        m_insertDue = 0;
    }

    // The lowest level over a window, held near the target.
    if (m_windowGets == 0 || a < m_low) m_low = a;
    if (++m_windowGets >= kWindow) {
        const int32_t surplus = m_low - static_cast<int32_t>(T);
        m_shrinkDue = surplus >= static_cast<int32_t>(kFrame + kHalf) ? kFrame : 0;
        // Short: within 5 ms of running dry at the lowest, or further below the target.
        m_growDue = surplus < static_cast<int32_t>(kHalf / 2) && m_low < static_cast<int32_t>(T + kHalf / 2) ? kFrame : 0;
        if (!m_shrinkDue && !m_growDue) m_waited = 0;
        m_windowGets = 0;
    }
    if (m_shrinkDue || m_growDue) {
        const bool now = quiet(m_play) || ++m_waited >= kPatience;
        if (now && m_growDue) {
            conceal(frame, kFrame);
            ++m_stats.concealed;
            m_stats.inserted += kFrame;
            m_growDue = 0;
            m_waited = 0;
            m_windowGets = 0;
            return false;
        }
        if (now && m_shrinkDue && a >= static_cast<int32_t>(2 * kFrame + m_shrinkDue)) {
            bool whole = true;
            for (uint32_t i = 0; whole && i < kFrame + m_shrinkDue; ++i) whole = present(m_play + i);
            if (whole) {
                shrink(frame, m_shrinkDue);
                m_shrinkDue = 0;
                m_waited = 0;
                m_windowGets = 0;
                return true;
            }
        }
    }

    const bool heard = playFrom(m_play, frame, kFrame);
    m_play += kFrame;
    return heard;
}

}  // namespace caas::media
