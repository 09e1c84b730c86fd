#pragma once
// A sample-rate converter for speech between the calls' 8 kHz and a sound device's own rate
// (44.1 or 48 kHz where the device takes no other, as Windows' shared audio does):
// band-limited interpolation with a windowed-sinc kernel (from a table) whose cut-off lies
// at 45 % of the lower rate, which keeps the telephone band (to 3.4 kHz) flat and takes out
// what would alias. Samples go in (Push) and come out (Pull) in any portions; the delay is
// about a millisecond. Used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace caas::media {

class Resampler {
public:
    Resampler(int inRate, int outRate);
    void Push(const int16_t* in, size_t n);
    // Up to n converted samples into out; returns how many there were.
    size_t Pull(int16_t* out, size_t n);
    size_t Available() const { return m_out.size() - m_outAt; }

private:
    float kernel(double x) const;  // |x| in input samples

    int m_inRate, m_outRate;
    bool m_same;
    double m_step = 1;      // input samples per output sample
    int m_half = 0;         // the kernel's half width, in input samples
    std::vector<float> m_table;  // the kernel from 0 to m_half, kOversample points a sample
    std::vector<float> m_in;     // the inputs still needed
    double m_t = 0;              // the next output's place among them
    std::vector<int16_t> m_out;
    size_t m_outAt = 0;
};

}  // namespace caas::media
