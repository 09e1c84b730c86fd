#include "caas/sip/EModel.h"

#include <algorithm>
#include <cmath>

namespace caas::media {

namespace {

// G.107's default values, as far as they are needed once Ro and Is are known: the basic
// signal-to-noise ratio Ro = 94.77 and the simultaneous impairment Is = 1.41 that its
// defaults give, the loudness ratios, the talker echo loudness and the weighted echo path
// loss.
constexpr double kRo = 94.77;
constexpr double kIs = 1.41;
constexpr double kSlr = 8, kRlr = 2, kTelr = 65, kWepl = 110;
constexpr double kA = 0;  // advantage factor: a fixed line

// The noise floor No that gives Ro = 15 - 1.5 (SLR + No).
constexpr double kNo = (15 - kRo) / 1.5 - kSlr;

}  // namespace

double DelayImpairment(double taMs) {
    const double ta = std::max(0.0, taMs);
    const double t = ta, tr = 2 * ta;
    // Talker echo (Idte): the echo heard after T, behind TELR of loss.
    const double terv =
        kTelr - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
    const double re = 80 + 2.5 * (terv - 14);
    const double roe = -1.5 * (kNo - kRlr);
    const double idte =
        ((roe - re) / 2 + std::sqrt((roe - re) * (roe - re) / 4 + 100) - 1) * (1 - std::exp(-t));
    // Listener echo (Idle) after Tr.
    const double rle = 10.5 * (kWepl + 7) * std::pow(tr + 1, -0.25);
    const double idle = (kRo - rle) / 2 + std::sqrt((kRo - rle) * (kRo - rle) / 4 + 169);
    // The delay itself (Idd), above 100 ms.
    double idd = 0;
    if (ta > 100) {
        const double x = std::log10(ta / 100) / std::log10(2.0);
        idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
    }
    return idte + idle + idd;
}

double LossImpairment(double ie, double bpl, double lossPercent) {
    const double ppl = std::clamp(lossPercent, 0.0, 100.0);
    // Random loss: BurstR = 1.
    return ie + (95 - ie) * ppl / (ppl + bpl);
}

double MosFromR(double r) {
    if (r <= 0) return 1;
    if (r >= 100) return 4.5;
    // The polynomial dips just below 1 for R under 6.5: the scale's floor holds there.
    return std::max(1.0, 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6);
}

EModelResult RateCall(const EModelInput& in) {
    EModelResult out;
    out.id = DelayImpairment(in.oneWayDelayMs);
    out.ieEff = LossImpairment(0, in.concealment ? 25.1 : 4.3, in.lossPercent);
    out.r = std::clamp(kRo - kIs - out.id - out.ieEff + kA, 0.0, 100.0);
    out.mos = MosFromR(out.r);
    return out;
}

}  // namespace caas::media
