/*
 * Asks the guard first, so that a refused packet changes neither the SSRC record nor the jitter
 * buffer, then decodes what is playable.
 */
#include "caas/sip/RtpReceiver.h"

namespace caas::media {

bool RtpReceiver::Receive(RtpSource from, const RtpHeader& hdr, const uint8_t* payload, size_t n, uint64_t nowMs) {
    if (!m_guard.Admit(from, nowMs)) return false;
    if (m_haveSsrc && hdr.ssrc != m_ssrc) ++m_stats.ssrcChanges;
    m_haveSsrc = true;
    m_ssrc = hdr.ssrc;
    if (!m_playing || hdr.pt != static_cast<uint8_t>(m_codec) || n == 0 || !payload) return true;
    // G.711 gives one sample per byte, so this cut keeps Decode within the array.
    if (n > kMaxSamples) n = kMaxSamples;
    int16_t samples[kMaxSamples];
    Decode(m_codec, payload, n, samples);
    m_jitter.Put(hdr.ssrc, hdr.seq, hdr.ts, samples, n, nowMs);
    return true;
}

}  // namespace caas::media
