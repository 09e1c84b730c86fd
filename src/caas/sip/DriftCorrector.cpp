#include "caas/sip/DriftCorrector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace caas::media {

DriftCorrector::DriftCorrector(int target, int band) : m_target(std::max(target, 1)), m_band(std::max(band, 1)) {}

int DriftCorrector::Tick(int level, bool quiet) {
    if (m_gets == 0 || level < m_low) m_low = level;
    if (++m_gets >= m_window) {
        m_deviation = m_low - m_target;
        m_stats.lowest = m_low;
        m_gets = 0;
        m_window = kWindow;
        // Ran dry (the card played silence) or far over: at once, no waiting for drift.
        if (m_low <= 0 || m_deviation >= m_target) {
            ++m_stats.jumps;
            m_pending = 0;
            return m_deviation;
        }
        // Half the deviation over the next window: the level settles without overshooting
        // on the noise of the card's callbacks.
        m_pending = m_deviation / 2;
        if (m_pending == 0 && m_deviation != 0) m_pending = m_deviation > 0 ? 1 : -1;
    }
    if (m_pending == 0) return 0;
    if (!quiet && std::abs(m_deviation) <= m_band) return 0;
    if (m_pending > 0) {
        --m_pending;
        ++m_stats.removed;
        return 1;
    }
    ++m_pending;
    ++m_stats.inserted;
    return -1;
}

void Refit(const int16_t* in, size_t nIn, int16_t* out, size_t nOut) {
    if (nOut == nIn || nIn < 3) {
        size_t k = std::min(nIn, nOut);
        std::memcpy(out, in, k * sizeof(int16_t));
        std::fill(out + k, out + nOut, k ? in[k - 1] : int16_t(0));
        return;
    }
    // The smoothest place: where neighbours differ least.
    size_t at = 1;
    int best = 1 << 30;
    for (size_t i = 1; i + 1 < nIn; ++i) {
        int d = std::abs(in[i + 1] - in[i - 1]);
        if (d < best) {
            best = d;
            at = i;
        }
    }
    if (nOut < nIn) {  // take in[at] out
        std::memcpy(out, in, at * sizeof(int16_t));
        std::memcpy(out + at, in + at + 1, (nIn - at - 1) * sizeof(int16_t));
    } else {  // a sample between in[at] and in[at + 1]
        std::memcpy(out, in, (at + 1) * sizeof(int16_t));
        out[at + 1] = static_cast<int16_t>((in[at] + in[at + 1]) / 2);
        std::memcpy(out + at + 2, in + at + 1, (nIn - at - 1) * sizeof(int16_t));
    }
}

bool QuietFrame(const int16_t* frame, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(frame[i]) * frame[i];
    return e < 400.0 * 400.0 * static_cast<double>(n);
}

}  // namespace caas::media
