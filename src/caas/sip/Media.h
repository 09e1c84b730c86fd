#pragma once
// Placeholder of the media layer (replaced by the real one).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
namespace caas { class SdkLog; }
namespace caas::media {
constexpr int kRate = 8000;
constexpr size_t kFrame = 160;
enum class Codec { Pcmu = 0, Pcma = 8 };
void Encode(Codec c, const int16_t* in, size_t n, uint8_t* out);
void Decode(Codec c, const uint8_t* in, size_t n, int16_t* out);
class JitterBuffer {
public:
    explicit JitterBuffer(size_t depthFrames = 3) : m_depth(depthFrames) {}
    void Put(uint32_t ssrc, uint16_t seq, uint32_t timestamp, const int16_t* samples, size_t n);
    bool Get(int16_t* frame);
private:
    size_t m_depth;
    std::deque<int16_t> m_q;
};
struct AudioConfig { std::string mode = "file"; std::string playFile; std::string recordFile; };
class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    virtual void Capture(int16_t* frame) = 0;
    virtual void Playback(const int16_t* frame) = 0;
};
std::unique_ptr<AudioEndpoint> OpenAudio(const AudioConfig& config, SdkLog& log);
class TimerResolution { public: TimerResolution() {} };
}
