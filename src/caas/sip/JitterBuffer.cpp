#include "caas/sip/JitterBuffer.h"

#include <algorithm>
#include <cstring>

namespace caas::media {

JitterBuffer::JitterBuffer(size_t depthFrames)
    : m_depth(static_cast<int>(std::clamp<size_t>(depthFrames, 1, 50))), m_slots(2 * static_cast<size_t>(m_depth)) {}

void JitterBuffer::sync(uint32_t ssrc, uint16_t seq) {
    for (Slot& s : m_slots) s.full = false;
    m_synced = true;
    m_playing = false;
    m_ssrc = ssrc;
    m_next = seq;
    m_head = 0;
    m_highest = seq;
}

void JitterBuffer::advance() {
    ++m_next;
    m_head = (m_head + 1) % m_slots.size();
}

size_t JitterBuffer::held() const {
    size_t n = 0;
    for (const Slot& s : m_slots) n += s.full ? 1 : 0;
    return n;
}

void JitterBuffer::Put(uint32_t ssrc, uint16_t seq, uint32_t /*timestamp*/, const int16_t* samples, size_t n) {
    ++m_stats.received;
    if (!m_synced) {
        sync(ssrc, seq);
    } else if (ssrc != m_ssrc) {
        ++m_stats.resyncs;
        sync(ssrc, seq);
    }
    int d = static_cast<int16_t>(static_cast<uint16_t>(seq - m_next));
    if (d <= -kResyncGap || d >= kResyncGap) {
        ++m_stats.resyncs;
        sync(ssrc, seq);
        d = 0;
    }
    if (d < 0) {
        ++m_stats.late;
        return;
    }
    const int capacity = static_cast<int>(m_slots.size());
    if (d >= capacity) {
        // Too far ahead: the oldest frames make room, and the new one lands where a frame
        // arriving on time would be (depth-1 ahead of the one due).
        int shift = d - (m_depth - 1);
        for (int i = 0; i < shift; ++i) {
            Slot& s = at(0);
            if (i < capacity && s.full)
                ++m_stats.overflow;
            else
                ++m_stats.lost;
            s.full = false;
            advance();
        }
        d = m_depth - 1;
    }
    Slot& s = at(d);
    if (s.full) {
        ++m_stats.duplicate;
        return;
    }
    if (static_cast<int16_t>(static_cast<uint16_t>(seq - m_highest)) < 0)
        ++m_stats.reordered;
    else
        m_highest = seq;
    size_t k = std::min(n, kFrame);
    if (samples && k) std::memcpy(s.samples, samples, k * sizeof(int16_t));
    std::fill(s.samples + k, s.samples + kFrame, int16_t(0));
    s.full = true;
}

bool JitterBuffer::Get(int16_t* frame) {
    std::fill(frame, frame + kFrame, int16_t(0));
    if (!m_synced) return false;
    if (!m_playing) {
        // Wait until the frames received span the depth.
        if (static_cast<int16_t>(static_cast<uint16_t>(m_highest - m_next)) < m_depth - 1) return false;
        m_playing = true;
    }
    Slot& s = at(0);
    if (s.full) {
        std::memcpy(frame, s.samples, sizeof s.samples);
        s.full = false;
        advance();
        ++m_stats.played;
        return true;
    }
    if (held() == 0) {
        // Ran dry: fill up again before playing on.
        m_playing = false;
        return false;
    }
    ++m_stats.lost;
    advance();
    return false;
}

}  // namespace caas::media
