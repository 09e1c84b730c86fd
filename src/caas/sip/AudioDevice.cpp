/*
 * Carries a call's audio between the engine's 20 ms ticks and the sound card, and keeps the call
 * going with silence while there is no card. Samples cross between the engine's thread and the
 * stream's thread in two rings, and are converted when a stream does not run at the call's rate.
 * Capture also drives recovery: it counts the ticks, notices a stopped stream and starts the next
 * try, so Playback alone never brings a device back. A call's opening and the listing at start
 * choose devices by the same name matching.
 */
#include "caas/sip/AudioDevice.h"

#include <algorithm>
#include <cctype>

#include "caas/SdkLog.h"
#include "caas/sip/Resampler.h"

namespace caas::media {

namespace {

// A device lost (or never opened) is looked for again every 2 s: 100 ticks of 20 ms.
constexpr uint64_t kRetryTicks = 100;
// A retry that fails is logged the first time and then once a minute.
constexpr uint64_t kRetryLogEvery = 30;

// Works byte by byte. The cast matters: tolower is undefined for negative values other than EOF,
// and a non-ASCII byte in a signed char is negative.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The rings hold 200 ms at the stream's rate at most: a stalled side loses its oldest audio
// rather than lagging.
size_t ringFor(int rate) { return static_cast<size_t>(rate > 0 ? rate : kRate) / 5; }

// m_up says that streams are open, and a rate of 0 marks a direction that is not. Both are checked
// before a ring is used, so a call can run with a speaker and no microphone, or the reverse.
class DeviceAudio : public AudioEndpoint {
public:
    DeviceAudio(std::unique_ptr<CallRecorder> rec, const AudioConfig& config, SdkLog& log,
                std::unique_ptr<SoundSystem> system)
        : m_rec(std::move(rec)), m_config(config), m_log(log), m_system(std::move(system)) {}
    // The stream must stop before the members go: they are destroyed in reverse order, so the
    // rings its thread works on would vanish before m_system.
    ~DeviceAudio() override { m_system->Stop(); }

    // The first opening: the call's one Error line when no device opens.
    void OpenFirst() {
        std::string why;
        if (open(why)) return;
        m_log.Error("sound device not used, the call goes on with silence: " + why +
                    "; looked for again every 2 s");
        // No tick has run yet, so the first retry falls in the 100th Capture.
        m_retryAt = m_ticks + kRetryTicks;
    }

    void Capture(int16_t* frame) override {
        ++m_ticks;
        if (m_up && !m_system->Running()) {
            m_log.Error("sound device lost mid-call, the call goes on with silence; looked for again every 2 s");
            close();
            // A full wait comes before the first retry: a device lost at tick 500 is tried at tick
            // 600, not in this same tick.
            m_retryAt = m_ticks + kRetryTicks;
            m_retries = 0;
        }
        // A failed retry moves m_retryAt on; after a good one this same tick already reads from
        // the new stream.
        if (!m_up && m_ticks >= m_retryAt) retry();
        if (m_up && m_micRate) {
            fromDevice(frame);
        } else {
            std::fill(frame, frame + kFrame, int16_t(0));
        }
        // Recorded once the frame is filled, so the silence sent while the device is away is in
        // the recording too and the time line has no gap.
        if (m_rec) m_rec->Sent(frame);
    }

    void Playback(const int16_t* frame) override {
        // Without a speaker the frame is dropped, not queued for the device's return; the recorder
        // still gets it.
        if (m_up && m_speakerRate) toDevice(frame);
        if (m_rec) m_rec->Heard(frame);
    }

private:
    // Call only while no stream runs: the rings are replaced here, and a running stream would
    // still hold the old ones. Each failure after Start stops the system again, so the next try
    // starts it anew with a fresh device list.
    bool open(std::string& why) {
        if (!m_system->Start(why)) return false;
        const std::vector<SoundDevice> devices = m_system->Devices();
        std::string error;
        // An empty name gives back the default, which may itself be -1 without error being set.
        // That is why a miss counts only when a name is configured.
        int in = PickDevice(devices, m_config.inDevice, true, m_system->DefaultInput(), error);
        // A name that matches nothing is said once a call, not at every try.
        if (in < 0 && !m_config.inDevice.empty()) {
            if (!m_inNameMissed) m_log.Error(error + "; the default input is used");
            m_inNameMissed = true;
            in = m_system->DefaultInput();
        }
        int out = PickDevice(devices, m_config.outDevice, false, m_system->DefaultOutput(), error);
        if (out < 0 && !m_config.outDevice.empty()) {
            if (!m_outNameMissed) m_log.Error(error + "; the default output is used");
            m_outNameMissed = true;
            out = m_system->DefaultOutput();
        }
        // One direction is enough to go on; only when both lack a device is the opening given up.
        if (in < 0 && out < 0) {
            m_system->Stop();
            why = "no sound device";
            return false;
        }
        // Rings for the largest rate a device may run at. At the call's own rate the tick
        // holds them near 40 ms against the card's clock (CardCapture, CardPlayout).
        m_mic = std::make_unique<CardCapture>(ringFor(48000));
        m_speaker = std::make_unique<CardPlayout>(ringFor(48000));
        StreamRates rates;
        if (!m_system->Open(in, out, m_mic->Ring(), m_speaker->Ring(), rates, why)) {
            m_system->Stop();
            return false;
        }
        m_micRate = rates.in;
        m_speakerRate = rates.out;
        // A closed direction has rate 0; kRate stands in so that the resampler gets a usable rate,
        // though it is not used until a later opening replaces it.
        m_fromMic = std::make_unique<Resampler>(m_micRate ? m_micRate : kRate, kRate);
        m_toSpeaker = std::make_unique<Resampler>(kRate, m_speakerRate ? m_speakerRate : kRate);
        m_up = true;
        auto nameOf = [&](int i) {
            return i >= 0 && static_cast<size_t>(i) < devices.size() ? "\"" + SdkLog::Printable(devices[i].name) + "\""
                                                                     : std::string("none");
        };
        // The rate decides, not the index: a device can be picked and its stream still not open.
        m_inName = rates.in ? nameOf(in) : "none";
        m_outName = rates.out ? nameOf(out) : "none";
        if (!rates.in) m_log.Error("no sound input device, the call sends silence");
        if (!rates.out) m_log.Error("no sound output device, the far end is not heard");
        return true;
    }

    // Leaves the rings in place until open replaces them; the cleared flag and rates keep the tick
    // away from them. Setting the next try is up to the caller.
    void close() {
        m_system->Stop();
        m_up = false;
        m_micRate = m_speakerRate = 0;
    }

    void retry() {
        std::string why;
        if (open(why)) {
            m_log.Info("sound device back after " + std::to_string(m_retries + 1) + " tries: input " + m_inName +
                       ", output " + m_outName);
            m_retries = 0;
            return;
        }
        // m_retries holds the failures before this one, so the line appears at failures 1, 31, 61
        // and so on, 30 tries of 2 s apart.
        if (m_retries % kRetryLogEvery == 0)
            m_log.Info("sound device not back yet (" + why + "), tried " + std::to_string(m_retries + 1) +
                       " times; the call goes on with silence");
        ++m_retries;
        m_retryAt = m_ticks + kRetryTicks;
    }

    // 20 ms at 8 kHz from the microphone: at 8 kHz with the card's drift corrected; at another
    // rate what the stream gave, converted, and silence for what is missing.
    void fromDevice(int16_t* frame) {
        if (m_micRate == kRate) {
            m_mic->Take(frame);
            return;
        }
        int16_t buf[960];
        // Samples that make up one tick at the device's rate, rounded up: 48000 Hz gives 960, and
        // 11025 Hz gives 221 for 220.5.
        const size_t want = (kFrame * static_cast<size_t>(m_micRate) + kRate - 1) / kRate;
        size_t got = m_mic->Ring().Read(buf, std::min(want, sizeof buf / sizeof buf[0]));
        // Only the samples really read are converted; the silence Read puts behind them stays out
        // of the resampler, and the frame's own tail is zeroed below.
        m_fromMic->Push(buf, got);
        size_t k = m_fromMic->Pull(frame, kFrame);
        std::fill(frame + k, frame + kFrame, int16_t(0));
    }

    void toDevice(const int16_t* frame) {
        if (m_speakerRate == kRate) {
            m_speaker->Put(frame);
            return;
        }
        // One frame in can give more or fewer samples out, so the resampler is emptied until it
        // returns 0. At 48 kHz a frame is about 960 samples, which fits one pass of buf.
        m_toSpeaker->Push(frame, kFrame);
        int16_t buf[1024];
        size_t k;
        while ((k = m_toSpeaker->Pull(buf, sizeof buf / sizeof buf[0])) > 0) m_speaker->Ring().Write(buf, k);
    }

    std::unique_ptr<CallRecorder> m_rec;
    AudioConfig m_config;
    // Held by reference, so the log has to outlive the endpoint.
    SdkLog& m_log;
    std::unique_ptr<SoundSystem> m_system;
    std::unique_ptr<CardCapture> m_mic;     // filled by the stream's thread
    std::unique_ptr<CardPlayout> m_speaker;  // drained by the stream's thread
    std::unique_ptr<Resampler> m_fromMic, m_toSpeaker;
    bool m_up = false;
    int m_micRate = 0, m_speakerRate = 0;
    // Ticks counted by Capture, the tick of the next try, and the tries failed since the loss or
    // the first opening.
    uint64_t m_ticks = 0, m_retryAt = 0, m_retries = 0;
    std::string m_inName, m_outName;
    bool m_inNameMissed = false, m_outNameMissed = false;
};

}  // namespace

int PickDevice(const std::vector<SoundDevice>& devices, const std::string& wanted, bool input, int fallback,
               std::string& error) {
    if (wanted.empty()) return fallback;
    const std::string w = lower(wanted);
    // The first partial match is only remembered, since a full match further on wins: "mic" picks
    // the second of "Mic Array" and "Mic".
    int partial = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        const SoundDevice& d = devices[i];
        if (input ? !d.input : !d.output) continue;
        const std::string n = lower(d.name);
        if (n == w) return static_cast<int>(i);
        if (partial < 0 && n.find(w) != std::string::npos) partial = static_cast<int>(i);
    }
    if (partial >= 0) return partial;
    error = std::string("no sound ") + (input ? "input" : "output") + " device named \"" + SdkLog::Printable(wanted) +
            "\" among " + DescribeDevices(devices);
    return -1;
}

std::string DescribeDevices(const std::vector<SoundDevice>& devices) {
    std::string text;
    // Inputs first, then outputs; a device that does both is named in each list.
    for (int pass = 0; pass < 2; ++pass) {
        const bool input = pass == 0;
        std::string names;
        std::vector<std::string> seen;  // the same name under two host APIs once
        for (const SoundDevice& d : devices) {
            if (input ? !d.input : !d.output) continue;
            if (std::find(seen.begin(), seen.end(), d.name) != seen.end()) continue;
            seen.push_back(d.name);
            names += (names.empty() ? "\"" : ", \"") + SdkLog::Printable(d.name, 120) + "\"";
        }
        text += std::string(input ? "input: " : "; output: ") + (names.empty() ? "none" : names);
    }
    return text;
}

std::unique_ptr<AudioEndpoint> OpenDeviceAudio(std::unique_ptr<CallRecorder> rec, const AudioConfig& config,
                                               SdkLog& log, std::unique_ptr<SoundSystem> system) {
    auto dev = std::make_unique<DeviceAudio>(std::move(rec), config, log, std::move(system));
    // The result is not needed: a failed opening leaves an endpoint that gives silence and retries
    // from Capture.
    dev->OpenFirst();
    return dev;
}

void LogSoundDevices(const AudioConfig& config, SdkLog& log, SoundSystem& system) {
    std::string why;
    if (!system.Start(why)) {
        log.Error("sound devices cannot be listed: " + why);
        return;
    }
    const std::vector<SoundDevice> devices = system.Devices();
    std::string defaults;
    auto nameOf = [&](int i) {
        return i >= 0 && static_cast<size_t>(i) < devices.size() ? "\"" + SdkLog::Printable(devices[i].name) + "\""
                                                                 : std::string("none");
    };
    log.Info("sound devices: " + DescribeDevices(devices) + "; default input " + nameOf(system.DefaultInput()) +
             ", default output " + nameOf(system.DefaultOutput()));
    std::string error;
    // Fallback 0 keeps an unconfigured name from counting as a miss, even on a machine with no
    // default device; the index itself is not used.
    if (PickDevice(devices, config.inDevice, true, 0, error) < 0) log.Error("audio_in: " + error + "; the default input is used");
    if (PickDevice(devices, config.outDevice, false, 0, error) < 0)
        log.Error("audio_out: " + error + "; the default output is used");
    system.Stop();
}

}  // namespace caas::media
