#pragma once
// The transmission rating of a call (the E-model of ITU-T G.107) for G.711 at 8 kHz, and
// the listening-quality MOS estimated from it. Plain functions, no state, any thread.
//
// Every parameter of the model but three keeps its default: the one-way delay Ta (the
// talker echo path T = Ta, the listener echo path Tr = 2 Ta), the packet loss in percent
// (random loss, BurstR = 1) and the codec's robustness to loss Bpl. G.711's equipment
// impairment Ie is 0; its Bpl is 4.3 when lost frames are played as silence and 25.1 with
// the concealment of G.711 Appendix I. With every default R = 93.2 (MOS 4.41).
namespace caas::media {

struct EModelInput {
    double oneWayDelayMs = 0;  // mouth to ear, one way (Ta)
    double lossPercent = 0;    // packets lost or too late to play, of those sent
    bool concealment = false;  // lost frames concealed (Bpl 25.1) or silent (Bpl 4.3)
};

struct EModelResult {
    double r = 0;    // the rating R, 0..100
    double mos = 1;  // the estimated MOS, 1..4.5
    double id = 0;   // the delay impairment Id
    double ieEff = 0;  // the effective equipment impairment Ie-eff (loss)
};

EModelResult RateCall(const EModelInput& in);

// The parts, for their tests: the delay impairment of G.107 (Idte + Idle + Idd) at one-way
// delay ta with T = ta and Tr = 2 ta; the loss impairment of a codec with ie and bpl; and
// R to MOS (1 below 0, 4.5 above 100).
double DelayImpairment(double taMs);
double LossImpairment(double ie, double bpl, double lossPercent);
double MosFromR(double r);

}  // namespace caas::media
