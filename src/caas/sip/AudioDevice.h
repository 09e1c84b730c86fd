#pragma once
// The sound card endpoint of a call (audio = device), behind OpenAudio. PortAudio is
// started when such a call opens its endpoint and stopped when the endpoint goes, so an
// idle client holds none of it. Opened and destroyed on the engine's thread only.
#include <memory>

#include "caas/sip/AudioEndpoint.h"

namespace caas::media {

// The default input and output devices at 8 kHz mono. When neither can be opened: one
// SdkLog Error line and the silent endpoint (OpenFileAudio without a file), which still
// records through rec.
std::unique_ptr<AudioEndpoint> OpenDeviceAudio(std::unique_ptr<CallRecorder> rec, SdkLog& log);

// Silences the diagnostics that the platform's sound library prints to stderr on its own
// (ALSA's error handler on Linux; nothing on Windows). Called before PortAudio starts.
void QuietHostAudio();

}  // namespace caas::media
