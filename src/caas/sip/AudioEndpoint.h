#pragma once
// What a call hears and says: a WAV file, silence, or the sound card (AudioDevice.h).
// An endpoint is opened, used and destroyed on the engine's thread; only the sound card
// endpoint has a second thread, PortAudio's, which it keeps to itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "caas/sip/DriftCorrector.h"
#include "caas/sip/G711.h"
#include "caas/sip/Wav.h"

namespace caas { class SdkLog; }

namespace caas::media {

struct AudioConfig {
    std::string mode = "file";  // "file", "device" or "none"
    std::string playFile;       // file mode: WAV to send, looped; empty: silence
    std::string recordFile;     // file or device mode: WAV to record (both directions mixed), empty: none
    std::string inDevice = "";  // device mode: the microphone's name (AudioDevice.h), empty: the default
    std::string outDevice = ""; // device mode: the speaker's name, empty: the default
};

class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    virtual void Capture(int16_t* frame) = 0;         // the next 20 ms to send
    virtual void Playback(const int16_t* frame) = 0;  // 20 ms from the far end
};

// Opens the endpoint of one call. Never fails: what cannot be opened (play file, record
// file, sound device) gives one SdkLog Error line and the call goes on with silence or
// without recording. In "none" mode the call sends silence, plays nothing and still
// records when recordFile is set.
std::unique_ptr<AudioEndpoint> OpenAudio(const AudioConfig& config, SdkLog& log);

// ---- Inside the endpoints (here for their tests) ----
// Mixes the two directions of a call into one recording: each frame waits for the other
// direction's frame of the same tick, whichever comes first; a direction that gives two
// frames in a row without the other is written alone.
class CallRecorder {
public:
    explicit CallRecorder(std::unique_ptr<WavWriter> out) : m_out(std::move(out)) {}
    ~CallRecorder();
    void Sent(const int16_t* frame) { add(0, frame); }
    void Heard(const int16_t* frame) { add(1, frame); }

private:
    void add(int side, const int16_t* frame);
    std::unique_ptr<WavWriter> m_out;
    int m_pendingSide = -1;
    int16_t m_pending[kFrame] = {};
};

// A ring of samples between PortAudio's thread and the engine's, under a short lock.
// Write drops the oldest samples when full; Read gives silence for what is missing.
class SampleRing {
public:
    explicit SampleRing(size_t capacity);
    ~SampleRing();
    void Write(const int16_t* in, size_t n);
    // Samples read; the rest of out (n - return) is filled with silence.
    size_t Read(int16_t* out, size_t n);
    // The oldest n samples (at most all) let go of.
    void Discard(size_t n);
    size_t Level() const;
    uint64_t dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The sound card's two rings as the tick sees them, with the drift between the card's clock
// and the tick's corrected (DriftCorrector). The tick's side (Put, Take) is the engine
// thread's; the card's side (ToCard, FromCard) PortAudio's.
class CardPlayout {
public:
    explicit CardPlayout(size_t capacity) : m_ring(capacity) {}
    void Put(const int16_t* frame);  // a frame of the far end, to be played
    size_t ToCard(int16_t* out, size_t n) { return m_ring.Read(out, n); }
    const DriftCorrector::Stats& Drift() const { return m_drift.stats(); }
    const SampleRing& Ring() const { return m_ring; }
    SampleRing& Ring() { return m_ring; }  // the card's side, for the stream to drain

private:
    SampleRing m_ring;
    DriftCorrector m_drift;
};

class CardCapture {
public:
    explicit CardCapture(size_t capacity) : m_ring(capacity) {}
    void FromCard(const int16_t* in, size_t n) { m_ring.Write(in, n); }
    void Take(int16_t* frame);  // the next frame to send
    const DriftCorrector::Stats& Drift() const { return m_drift.stats(); }
    SampleRing& Ring() { return m_ring; }  // the card's side, for the stream to fill

private:
    SampleRing m_ring;
    DriftCorrector m_drift;
    size_t m_owe = 0;         // samples to let the ring gain (silence sent meanwhile)
    bool m_lastQuiet = true;  // the last frame taken
};

// The endpoint of file mode: sends play (looped), or silence without it; plays nothing;
// records through rec when it is given. It is the one silent endpoint: none mode's, and
// that of a device call whose sound card cannot be opened.
std::unique_ptr<AudioEndpoint> OpenFileAudio(std::unique_ptr<WavReader> play, std::unique_ptr<CallRecorder> rec);

}  // namespace caas::media
