/*
 * Fills encoded and decoded audio with constant bytes and opens an endpoint that captures zeros
 * and discards playback; the jitter buffer is a plain queue in arrival order.
 */
#include "caas/sip/Media.h"
#include <cstring>
namespace caas::media {
void Encode(Codec, const int16_t*, size_t n, uint8_t* out) { std::memset(out, 0xFF, n); }
void Decode(Codec, const uint8_t*, size_t n, int16_t* out) { std::memset(out, 0, n * 2); }
// The limit is tested before the insert: 7999 queued samples still take a whole packet.
void JitterBuffer::Put(uint32_t, uint16_t, uint32_t, const int16_t* s, size_t n) { if (m_q.size() < 8000) m_q.insert(m_q.end(), s, s + n); }
bool JitterBuffer::Get(int16_t* f) { for (size_t i = 0; i < kFrame; ++i) { if (m_q.empty()) f[i] = 0; else { f[i] = m_q.front(); m_q.pop_front(); } } return true; }
namespace { struct Silent : AudioEndpoint { void Capture(int16_t* f) override { std::memset(f, 0, kFrame * 2); } void Playback(const int16_t*) override {} }; }
std::unique_ptr<AudioEndpoint> OpenAudio(const AudioConfig&, SdkLog&) { return std::make_unique<Silent>(); }
}
