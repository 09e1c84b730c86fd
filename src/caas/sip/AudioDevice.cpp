#include "caas/sip/AudioDevice.h"

#include <algorithm>

#include <portaudio.h>

#include "caas/SdkLog.h"

// PortAudio's own diagnostics (its host APIs print failed calls through it to stderr).
extern "C" void PaUtil_SetDebugPrintFunction(void (*cb)(const char*));

namespace caas::media {

namespace {

void quietPortAudio(const char*) {}

// 200 ms each way at most: a stalled side loses its oldest audio rather than lagging.
constexpr size_t kRingSamples = 10 * kFrame;

class DeviceAudio : public AudioEndpoint {
public:
    explicit DeviceAudio(std::unique_ptr<CallRecorder> rec) : m_rec(std::move(rec)), m_in(kRingSamples), m_out(kRingSamples) {}
    ~DeviceAudio() override {
        if (m_stream) {
            Pa_AbortStream(m_stream);
            Pa_CloseStream(m_stream);
        }
        if (m_initialised) Pa_Terminate();
    }

    // False with why when no stream could be opened.
    bool Open(std::string& error) {
        PaUtil_SetDebugPrintFunction(quietPortAudio);
        QuietHostAudio();
        PaError e = Pa_Initialize();
        if (e != paNoError) {
            error = std::string("sound system not available: ") + Pa_GetErrorText(e);
            return false;
        }
        m_initialised = true;
        PaDeviceIndex inDev = Pa_GetDefaultInputDevice(), outDev = Pa_GetDefaultOutputDevice();
        if (inDev == paNoDevice && outDev == paNoDevice) {
            error = "no sound device";
            return false;
        }
        PaStreamParameters in{}, out{};
        if (inDev != paNoDevice) {
            in.device = inDev;
            in.channelCount = 1;
            in.sampleFormat = paInt16;
            in.suggestedLatency = Pa_GetDeviceInfo(inDev)->defaultLowInputLatency;
        }
        if (outDev != paNoDevice) {
            out.device = outDev;
            out.channelCount = 1;
            out.sampleFormat = paInt16;
            out.suggestedLatency = Pa_GetDeviceInfo(outDev)->defaultLowOutputLatency;
        }
        e = Pa_OpenStream(&m_stream, inDev != paNoDevice ? &in : nullptr, outDev != paNoDevice ? &out : nullptr, kRate,
                          kFrame, paClipOff, &DeviceAudio::callback, this);
        if (e == paNoError) e = Pa_StartStream(m_stream);
        if (e != paNoError) {
            if (m_stream) Pa_CloseStream(m_stream);
            m_stream = nullptr;
            error = std::string("cannot open the sound device: ") + Pa_GetErrorText(e);
            return false;
        }
        if (inDev == paNoDevice) error = "no sound input device, the call sends silence";
        if (outDev == paNoDevice) error = "no sound output device, the far end is not heard";
        return true;
    }

    std::unique_ptr<CallRecorder> TakeRecorder() { return std::move(m_rec); }

    void Capture(int16_t* frame) override {
        m_in.Take(frame);
        if (m_rec) m_rec->Sent(frame);
    }
    void Playback(const int16_t* frame) override {
        m_out.Put(frame);
        if (m_rec) m_rec->Heard(frame);
    }

private:
    // PortAudio's thread.
    static int callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<DeviceAudio*>(user);
        if (input) self->m_in.FromCard(static_cast<const int16_t*>(input), frames);
        if (output) self->m_out.ToCard(static_cast<int16_t*>(output), frames);
        return paContinue;
    }

    std::unique_ptr<CallRecorder> m_rec;
    CardCapture m_in;  // from the microphone, to send (the card's drift corrected)
    CardPlayout m_out;  // from the far end, to the speaker (likewise)
    bool m_initialised = false;
    PaStream* m_stream = nullptr;
};

}  // namespace

std::unique_ptr<AudioEndpoint> OpenDeviceAudio(std::unique_ptr<CallRecorder> rec, SdkLog& log) {
    auto dev = std::make_unique<DeviceAudio>(std::move(rec));
    std::string error;
    if (dev->Open(error)) {
        if (!error.empty()) log.Error(error);
        return dev;
    }
    log.Error("sound device not used, the call goes on with silence: " + error);
    // The recorder moves on to the silent endpoint; the failed one lets PortAudio go.
    return OpenFileAudio(nullptr, dev->TakeRecorder());
}

}  // namespace caas::media
