// SoundSystem on PortAudio: one stream per direction, so that a microphone and a speaker
// of different devices (or host APIs, or rates) each run at what they take.
#include <atomic>

#include <portaudio.h>

#include "caas/sip/AudioDevice.h"

// PortAudio's own diagnostics (its host APIs print failed calls through it to stderr).
extern "C" void PaUtil_SetDebugPrintFunction(void (*cb)(const char*));

namespace caas::media {

namespace {

void quietPortAudio(const char*) {}

// Running() calls (ticks of 20 ms) without a callback before a stream counts as stalled.
constexpr int kStallTicks = 25;

// Both stream callbacks get the address of m_in or m_out as their user data, so the object must
// stay in place while a stream is open.
class PortAudio : public SoundSystem {
public:
    ~PortAudio() override { Stop(); }

    bool Start(std::string& error) override {
        if (m_started) return true;
        // Set before Pa_Initialize, so that what the host APIs print while they are being probed
        // is already swallowed.
        PaUtil_SetDebugPrintFunction(quietPortAudio);
        QuietHostAudio();
        const PaError e = Pa_Initialize();
        if (e != paNoError) {
            error = std::string("sound system not available: ") + Pa_GetErrorText(e);
            return false;
        }
        // Set only on success, because Pa_Terminate must be paired with a Pa_Initialize that
        // succeeded.
        m_started = true;
        return true;
    }

    // The streams go before Pa_Terminate, and aborting them drops queued audio instead of playing
    // it out. Once a stream is closed its callback no longer touches the ring. A second call, such
    // as the destructor's, finds null streams and m_started false and does nothing.
    void Stop() override {
        for (Direction* d : {&m_in, &m_out}) {
            if (d->stream) {
                Pa_AbortStream(d->stream);
                Pa_CloseStream(d->stream);
                d->stream = nullptr;
            }
        }
        if (m_started) Pa_Terminate();
        m_started = false;
    }

    std::vector<SoundDevice> Devices() override {
        std::vector<SoundDevice> out;
        const int n = m_started ? Pa_GetDeviceCount() : 0;
        for (int i = 0; i < n; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            SoundDevice d;
            if (info) {
                d.name = info->name ? info->name : "";
                d.input = info->maxInputChannels > 0;
                d.output = info->maxOutputChannels > 0;
            }
            // A device without info is still added, nameless and with neither direction, so that a
            // place in the list remains PortAudio's device number, which Open expects.
            out.push_back(d);
        }
        return out;
    }

    // -1 stands for no device, and Open leaves out a direction whose index is negative.
    int DefaultInput() override { return m_started && Pa_GetDefaultInputDevice() != paNoDevice ? Pa_GetDefaultInputDevice() : -1; }
    int DefaultOutput() override {
        return m_started && Pa_GetDefaultOutputDevice() != paNoDevice ? Pa_GetDefaultOutputDevice() : -1;
    }

    // One working direction is enough for success; the other then shows as rate 0. The error is
    // filled only when neither opened, with the microphone's reason preferred.
    bool Open(int in, int out, SampleRing& mic, SampleRing& speaker, StreamRates& rates, std::string& error) override {
        rates = {};
        std::string whyIn, whyOut;
        if (in >= 0) rates.in = open(m_in, in, true, &mic, whyIn);
        if (out >= 0) rates.out = open(m_out, out, false, &speaker, whyOut);
        if (rates.in || rates.out) return true;
        error = "cannot open the sound device: " + (whyIn.empty() ? whyOut : whyIn);
        return false;
    }

    bool Running() override {
        for (Direction* d : {&m_in, &m_out}) {
            if (!d->stream) continue;
            // 1 means active; 0 (stopped) and the negative error codes both end up as not running.
            if (Pa_IsStreamActive(d->stream) != 1) return false;
            const uint64_t calls = d->callbacks.load(std::memory_order_relaxed);
            // A stream may claim to be active while its device has gone silent, so the callback
            // count must move too. With one call every 20 ms, 25 calls without a change make 500
            // ms; any change starts the count again.
            if (calls != d->seen) {
                d->seen = calls;
                d->still = 0;
            } else if (++d->still >= kStallTicks) {
                return false;
            }
        }
        return true;
    }

private:
    struct Direction {
        PaStream* stream = nullptr;
        SampleRing* ring = nullptr;
        // Relaxed order is enough, as the count is only compared with its earlier value and
        // publishes no other data.
        std::atomic<uint64_t> callbacks{0};  // written by the stream's thread
        uint64_t seen = 0;
        int still = 0;
    };

    // The rate it runs at (8 kHz, or the device's own), 0 with why when it cannot open.
    int open(Direction& d, int device, bool input, SampleRing* ring, std::string& why) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) {
            why = "no such device";
            return 0;
        }
        PaStreamParameters p{};
        p.device = device;
        // One channel makes a frame a single 16-bit sample, so the callbacks hand frames to the
        // ring unchanged as the count.
        p.channelCount = 1;
        p.sampleFormat = paInt16;
        p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
        const PaStreamParameters* inP = input ? &p : nullptr;
        const PaStreamParameters* outP = input ? nullptr : &p;
        double rate = kRate;
        // WASAPI's shared mode (and some ALSA hardware) takes the mixer's rate only.
        if (Pa_IsFormatSupported(inP, outP, rate) != paFormatIsSupported) rate = info->defaultSampleRate;
        // The ring and counters are set before the stream exists, because the callback may run as
        // soon as Pa_StartStream is called.
        d.ring = ring;
        d.callbacks = 0;
        d.seen = 0;
        d.still = 0;
        // 160 frames at 8000 Hz, 882 at 44100 and 960 at 48000.
        const unsigned long frames = static_cast<unsigned long>(rate / 50);  // 20 ms
        PaError e = Pa_OpenStream(&d.stream, inP, outP, rate, frames, paClipOff,
                                  input ? &PortAudio::inCallback : &PortAudio::outCallback, &d);
        if (e == paNoError) e = Pa_StartStream(d.stream);
        if (e != paNoError) {
            // The stream is set here when it opened but did not start. It is closed and nulled so
            // that Stop and Running pass over it.
            if (d.stream) Pa_CloseStream(d.stream);
            d.stream = nullptr;
            why = Pa_GetErrorText(e);
            return 0;
        }
        return static_cast<int>(rate);
    }

    // The streams' thread.
    static int inCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                          PaStreamCallbackFlags, void* user) {
        auto* d = static_cast<Direction*>(user);
        // Without a buffer nothing is written, but the callback still counts, since Running
        // watches for calls and not for audio.
        if (input) d->ring->Write(static_cast<const int16_t*>(input), frames);
        d->callbacks.fetch_add(1, std::memory_order_relaxed);
        return paContinue;
    }
    static int outCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                           PaStreamCallbackFlags, void* user) {
        auto* d = static_cast<Direction*>(user);
        if (output) d->ring->Read(static_cast<int16_t*>(output), frames);
        d->callbacks.fetch_add(1, std::memory_order_relaxed);
        return paContinue;
    }

    bool m_started = false;
    Direction m_in, m_out;
};

}  // namespace

std::unique_ptr<SoundSystem> PortAudioSystem() { return std::make_unique<PortAudio>(); }

}  // namespace caas::media
