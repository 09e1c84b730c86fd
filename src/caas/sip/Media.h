#pragma once
// The media side of a SIP call, without any SIP or RTP, one header per concept; this one
// brings them all:
//   G711.h             the audio format (8 kHz, 20 ms frames) and G.711
//   JitterBuffer.h     the receive path: RTP packets of any length in any order, placed by
//                      timestamp, one frame a tick out; its depth follows the jitter
//   Plc.h              concealment of the audio that did not come (pitch repetition, fading)
//   DriftCorrector.h   the sound card's clock against the tick: a ring's level held
//   Wav.h              WAV files: the file a call plays, its recording
//   AudioEndpoint.h    what a call hears and says: a WAV file, silence, or the sound card
//                      (AudioDevice.h: PortAudio behind a port, SoundSystem; Resampler.h
//                      between 8 kHz and a device's own rate)
//   TimerResolution.h  the system timer's resolution while calls run
//   RtpWatch.h         media liveness: no RTP from the far party for too long
//   RtpSourceGuard.h   whose RTP a call hears: the far party's address, latched once
//   RtpReceiver.h      the receive path: the guard, the codec, G.711 into the jitter buffer
//   SdpCheck.h         whether a far party's SDP gives audio we can use, and its codec
//   CallerNumber.h     an incoming call's number as the dial server gets it
//   CallStats.h        a call's figures: packets, loss, jitter, RTCP round trip, MOS
//   EModel.h           the E-model (G.107) rating of a call and its MOS
//
// The SIP engine drives all of it from its own thread: every 20 ms per call it takes one
// frame from AudioEndpoint::Capture, encodes and sends it; received packets, the far
// party's only, are decoded into the JitterBuffer (RtpReceiver), and one frame a tick goes
// from JitterBuffer::Get to AudioEndpoint::Playback. The classes here have no thread of their own and are used from
// one thread at a time (the engine's); only the sound card endpoint (device mode) has a
// second thread, PortAudio's, which it keeps to itself.
#include "caas/sip/AudioEndpoint.h"
#include "caas/sip/Resampler.h"
#include "caas/sip/CallerNumber.h"
#include "caas/sip/CallStats.h"
#include "caas/sip/EModel.h"
#include "caas/sip/DriftCorrector.h"
#include "caas/sip/G711.h"
#include "caas/sip/JitterBuffer.h"
#include "caas/sip/Plc.h"
#include "caas/sip/RtpReceiver.h"
#include "caas/sip/RtpSourceGuard.h"
#include "caas/sip/RtpWatch.h"
#include "caas/sip/SdpCheck.h"
#include "caas/sip/TimerResolution.h"
#include "caas/sip/Wav.h"
