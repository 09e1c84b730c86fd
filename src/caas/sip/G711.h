#pragma once
// The audio of a call: 8 kHz mono 16-bit samples in 20 ms frames, sent as G.711
// (ITU-T G.711, the algorithm of the ITU-T G.191 reference coder). Pure functions.
#include <cstddef>
#include <cstdint>

namespace caas::media {

constexpr int kRate = 8000;     // samples per second
constexpr size_t kFrame = 160;  // samples in 20 ms

enum class Codec { Pcmu = 0, Pcma = 8 };  // RTP payload types
void Encode(Codec c, const int16_t* in, size_t n, uint8_t* out);
void Decode(Codec c, const uint8_t* in, size_t n, int16_t* out);

}  // namespace caas::media
