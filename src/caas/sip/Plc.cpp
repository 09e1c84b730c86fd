#include "caas/sip/Plc.h"

#include <algorithm>
#include <cstring>

namespace caas::media {

namespace {

int16_t clip(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

void Plc::remember(const int16_t* x, size_t n) {
    if (n >= kHistory) {
        std::memcpy(m_hist, x + n - kHistory, sizeof m_hist);
        return;
    }
    std::memmove(m_hist, m_hist + n, (kHistory - n) * sizeof(int16_t));
    std::memcpy(m_hist + kHistory - n, x, n * sizeof(int16_t));
}

// The pitch period: the lag (40..120) whose past best matches the last 20 ms, by normalised
// correlation. The loop is that period's last copy in the history, its last quarter blended
// toward the samples that came before its start so that repeating it does not click.
void Plc::startLoss() {
    constexpr size_t kWin = 160;
    const int16_t* tail = m_hist + kHistory - kWin;
    double best = -1e300;
    size_t bestLag = kMinPitch;
    for (size_t lag = kMinPitch; lag <= kMaxPitch; ++lag) {
        const int16_t* past = tail - lag;
        double xy = 0, yy = 1;
        for (size_t i = 0; i < kWin; ++i) {
            xy += static_cast<double>(tail[i]) * past[i];
            yy += static_cast<double>(past[i]) * past[i];
        }
        double score = xy > 0 ? xy * xy / yy : -xy * xy / yy;
        if (score > best) {
            best = score;
            bestLag = lag;
        }
    }
    m_pitch = bestLag;
    const int16_t* period = m_hist + kHistory - m_pitch;  // the last period
    const int16_t* before = period - m_pitch;              // the one before it
    const size_t ola = std::max<size_t>(1, m_pitch / 4);
    for (size_t i = 0; i < m_pitch; ++i) m_loop[i] = period[i];
    // The loop's end must lead into period[0], as before[m_pitch-1] led into period[0].
    for (size_t j = 0; j < ola; ++j) {
        size_t i = m_pitch - ola + j;
        double w = static_cast<double>(j + 1) / static_cast<double>(ola + 1);
        m_loop[i] = clip(static_cast<int>((1 - w) * period[i] + w * before[i]));
    }
    m_pos = 0;
}

int Plc::synth() {
    int v = m_loop[m_pos];
    m_pos = (m_pos + 1) % m_pitch;
    return v;
}

void Plc::Conceal(int16_t* out, size_t n) {
    if (!m_enabled) {
        std::fill(out, out + n, int16_t(0));
        m_lost += n;
        remember(out, n);
        return;
    }
    if (m_lost == 0) startLoss();
    for (size_t i = 0; i < n; ++i, ++m_lost) {
        double gain = 1.0;
        if (m_lost >= kFadeOut)
            gain = 0;
        else if (m_lost >= kFullLevel)
            gain = 1.0 - static_cast<double>(m_lost - kFullLevel + 1) / static_cast<double>(kFadeOut - kFullLevel);
        out[i] = clip(static_cast<int>(gain * synth()));
    }
    // The history sees the concealment, so that a loss right after a short return is
    // concealed from what was heard.
    remember(out, n);
}

void Plc::Good(int16_t* x, size_t n) {
    if (m_lost > 0 && m_enabled) {
        // Crossfade from the concealment as it would go on: 4 ms, and 4 ms more for every
        // 10 ms lost beyond the first, at most 10 ms.
        size_t len = std::min<size_t>(32 + 32 * ((m_lost - 1) / 80), 80);
        len = std::min(len, n);
        int16_t cont[80];
        Conceal(cont, len);  // also moves the fade on, as the loss would have gone on
        for (size_t i = 0; i < len; ++i) {
            double w = static_cast<double>(i + 1) / static_cast<double>(len + 1);
            x[i] = clip(static_cast<int>(w * x[i] + (1 - w) * cont[i]));
        }
        // Conceal's remember() took cont; the history holds what was played instead.
        std::memcpy(m_hist + kHistory - len, x, len * sizeof(int16_t));
        x += len;
        n -= len;
    }
    m_lost = 0;
    remember(x, n);
}

}  // namespace caas::media
