#pragma once
// Loss concealment for G.711 audio: what the far party most likely said while its packets
// were missing, by repeating its last pitch period with a fade (the method of G.711's
// Appendix I, simplified). No thread; used by one jitter buffer on the engine's thread.
#include <cstddef>
#include <cstdint>

#include "caas/sip/G711.h"

namespace caas::media {

// Audio passes through in runs of any length: Good for received samples, Conceal for the
// ones that are missing. The first 10 ms of a loss repeat the last pitch period at full
// level, then the level falls by a fifth every 10 ms: silence after 60 ms. The first
// received samples after a loss are crossfaded from the concealment (4 ms, longer after a
// long loss) so that neither edge clicks. With concealment off (Enabled(false)) missing
// samples are silence, for measuring what it brings.
class Plc {
public:
    static constexpr size_t kHistory = 390;         // 48.75 ms: the three longest periods and a bit
    static constexpr size_t kMinPitch = 40;         // 200 Hz
    static constexpr size_t kMaxPitch = 120;        // 66 Hz
    static constexpr size_t kFullLevel = 80;        // 10 ms at full level
    static constexpr size_t kFadeOut = 6 * 80;      // silent after 60 ms

    void Enable(bool on) { m_enabled = on; }
    bool Enabled() const { return m_enabled; }
    // Received samples, in place: the start of a run after a loss is crossfaded.
    void Good(int16_t* x, size_t n);
    // n missing samples made up into out.
    void Conceal(int16_t* out, size_t n);
    // Samples concealed since the last good one.
    size_t LossLength() const { return m_lost; }

private:
    void remember(const int16_t* x, size_t n);
    void startLoss();
    int synth();  // the next concealed sample before its fade

    bool m_enabled = true;
    int16_t m_hist[kHistory] = {};  // the last good (or concealed) samples, newest last
    size_t m_lost = 0;              // concealed samples in the current loss
    // The loop the loss repeats: one pitch period whose end runs smoothly into its start.
    int16_t m_loop[kMaxPitch] = {};
    size_t m_pitch = 0, m_pos = 0;
};

}  // namespace caas::media
