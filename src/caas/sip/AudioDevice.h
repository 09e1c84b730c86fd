#pragma once
// The sound card endpoint of a call (audio = device), behind OpenAudio, and the port it
// talks to: SoundSystem, PortAudio in the product (PortAudioSystem), a fake in tests.
// PortAudio is started when such a call opens its endpoint and stopped when the endpoint
// goes, so an idle client holds none of it. Opened, used and destroyed on the engine's
// thread only; the sound system's stream thread touches nothing but the two sample rings.
//
// The devices: audio_in and audio_out name them (PickDevice), else the system's defaults. A
// device that fails mid-call (unplugged, its driver gone) keeps the call up: it sends
// silence, PortAudio is started anew every 2 s (it reads its list of devices only then)
// until the devices open again, and each step is logged.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "caas/sip/AudioEndpoint.h"

namespace caas::media {

struct SoundDevice {
    std::string name;
    bool input = false;   // has channels to record from
    bool output = false;  // ... to play to
};

// The rates a stream was opened at: 8 kHz where the device takes it, else the device's own
// (the endpoint converts, Resampler.h). 0: that direction not open.
struct StreamRates {
    int in = 0, out = 0;
};

// The endpoint's port to the sound library.
class SoundSystem {
public:
    virtual ~SoundSystem() = default;
    // Starts the library (again after Stop); its list of devices is read now.
    virtual bool Start(std::string& error) = 0;
    // Closes the streams and stops the library; nothing when not started.
    virtual void Stop() = 0;
    // The devices, indexed by their number.
    virtual std::vector<SoundDevice> Devices() = 0;
    virtual int DefaultInput() = 0;  // -1: none
    virtual int DefaultOutput() = 0;
    // Opens and starts mono streams on device in (its samples written to mic) and device out
    // (played from speaker); -1 leaves that direction out. The stream thread fills and
    // drains the rings, at the rates given back. False with why when neither opens.
    virtual bool Open(int in, int out, SampleRing& mic, SampleRing& speaker, StreamRates& rates,
                      std::string& error) = 0;
    // Once a tick (20 ms): false once a stream has stopped by itself or its thread has not
    // moved for 500 ms (the device is gone).
    virtual bool Running() = 0;
};

// PortAudio (ALSA on Linux, WinMM and WASAPI on Windows). A device that takes no 8 kHz
// stream (WASAPI's shared mode runs at the mixer's rate, commonly 48 kHz; PortAudio 19.6
// converts no rate there) is opened at its own default rate.
std::unique_ptr<SoundSystem> PortAudioSystem();

// The device named wanted (its full name, any case; else the first whose name contains it)
// among those with the direction asked for; empty wanted: fallback. -1 with error (naming
// the devices there are) when wanted matches none; fallback is then the caller's to use.
int PickDevice(const std::vector<SoundDevice>& devices, const std::string& wanted, bool input, int fallback,
               std::string& error);
// "input: \"Mic A\", \"Mic B\"; output: \"Speakers\"" ("none" for a direction without any).
std::string DescribeDevices(const std::vector<SoundDevice>& devices);

// The sound card endpoint on system. When no device opens: one SdkLog Error line, silence,
// and the devices are looked for again every 2 s (the recording goes on through rec).
std::unique_ptr<AudioEndpoint> OpenDeviceAudio(std::unique_ptr<CallRecorder> rec, const AudioConfig& config,
                                               SdkLog& log, std::unique_ptr<SoundSystem> system);

// One SdkLog line with the devices there are (for the administrator who sets audio_in and
// audio_out), and an Error line for a configured name that matches none. At the engine's
// start, when calls use the sound card.
void LogSoundDevices(const AudioConfig& config, SdkLog& log, SoundSystem& system);

// Silences the diagnostics that the platform's sound library prints to stderr on its own
// (ALSA's error handler on Linux; nothing on Windows). Called before PortAudio starts.
void QuietHostAudio();

}  // namespace caas::media
