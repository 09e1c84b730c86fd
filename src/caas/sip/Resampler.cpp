/*
 * Converts by computing each output sample as a weighted sum of the inputs around its place in the
 * input stream. The constructor tabulates the weights; Push queues inputs and makes every output
 * whose surrounding inputs have arrived, and Pull hands those out. What is still incomplete waits
 * in m_in for the next Push. Equal rates skip the kernel and copy straight to the output queue.
 */
#include "caas/sip/Resampler.h"

#include <algorithm>
#include <cmath>

namespace caas::media {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kZeroCrossings = 8;  // of the kernel on each side, at the lower rate
constexpr int kOversample = 64;    // table points per input sample

int16_t toSample(double v) {
    // The kernel can overshoot on loud input, so the sum is clamped, not wrapped.
    const long r = std::lround(v);
    return static_cast<int16_t>(std::clamp<long>(r, -32768, 32767));
}

}  // namespace

Resampler::Resampler(int inRate, int outRate)
    : m_inRate(inRate > 0 ? inRate : 8000), m_outRate(outRate > 0 ? outRate : 8000), m_same(m_inRate == m_outRate) {
    if (m_same) return;
    m_step = static_cast<double>(m_inRate) / m_outRate;
    const double lower = std::min(m_inRate, m_outRate);
    const double fc = 0.45 * lower / m_inRate;  // cycles per input sample
    // From 48000 to 8000 Hz fc is 0.075 and the half width 48 inputs; from 8000 to 48000 they are
    // 0.45 and 8.
    m_half = static_cast<int>(std::ceil(kZeroCrossings * m_inRate / lower));
    // The two extra points let kernel() interpolate at exactly m_half, where it reads entries
    // m_half * 64 and the one after.
    m_table.resize(static_cast<size_t>(m_half * kOversample + 2));
    for (size_t i = 0; i < m_table.size(); ++i) {
        const double x = static_cast<double>(i) / kOversample;
        const double u = 2 * fc * x;
        const double sinc = x == 0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
        const double r = std::min(1.0, x / m_half);
        const double blackman = 0.42 + 0.5 * std::cos(kPi * r) + 0.08 * std::cos(2 * kPi * r);
        m_table[i] = static_cast<float>(2 * fc * sinc * blackman);
    }
}

float Resampler::kernel(double x) const {
    const double at = x * kOversample;
    const size_t i = static_cast<size_t>(at);
    if (i + 1 >= m_table.size()) return 0.f;
    const float frac = static_cast<float>(at - static_cast<double>(i));
    return m_table[i] + (m_table[i + 1] - m_table[i]) * frac;
}

void Resampler::Push(const int16_t* in, size_t n) {
    if (m_outAt > 0 && m_outAt == m_out.size()) {
        m_out.clear();
        m_outAt = 0;
    }
    if (m_same) {
        m_out.insert(m_out.end(), in, in + n);
        return;
    }
    for (size_t i = 0; i < n; ++i) m_in.push_back(static_cast<float>(in[i]));
    // An output at m_t needs the inputs from floor(m_t) - half + 1 to floor(m_t) + half.
    for (;;) {
        const long c = static_cast<long>(std::floor(m_t));
        if (c + m_half >= static_cast<long>(m_in.size())) break;
        double acc = 0, weights = 0;
        // Only the first outputs reach back before input 0; those places are left out of both
        // sums.
        for (long k = std::max(0L, c - m_half + 1); k <= c + m_half; ++k) {
            const float w = kernel(std::fabs(m_t - static_cast<double>(k)));
            acc += w * m_in[static_cast<size_t>(k)];
            weights += w;
        }
        // Unity gain at 0 Hz whatever the phase (the table's steps, the first samples).
        m_out.push_back(toSample(weights > 0.1 ? acc / weights : acc));
        m_t += m_step;
    }
    // The inputs no output needs any more.
    const long drop = static_cast<long>(std::floor(m_t)) - m_half;
    if (drop > 0) {
        m_in.erase(m_in.begin(), m_in.begin() + drop);
        // m_t counts from the front of m_in, so it moves back by what was erased: at 100.5 with a
        // half width of 48, 52 inputs go and m_t becomes 48.5.
        m_t -= static_cast<double>(drop);
    }
}

size_t Resampler::Pull(int16_t* out, size_t n) {
    const size_t k = std::min(n, Available());
    std::copy(m_out.begin() + static_cast<std::ptrdiff_t>(m_outAt),
              m_out.begin() + static_cast<std::ptrdiff_t>(m_outAt + k), out);
    m_outAt += k;
    if (m_outAt == m_out.size()) {
        m_out.clear();
        m_outAt = 0;
    } else if (m_outAt > 4096) {
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outAt));
        m_outAt = 0;
    }
    return k;
}

}  // namespace caas::media
