/*
 * Builds a call's audio endpoint from its configuration and holds the parts that endpoints share.
 * The recorder pairs sent and heard frames into one mixed stream. The sample ring passes audio
 * between two threads under a lock, and the card classes on top of it trim or pad what the tick
 * moves, so that the ring's level stays steady although the card's clock and the tick's differ.
 */
#include "caas/sip/AudioEndpoint.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "caas/SdkLog.h"
#include "caas/sip/AudioDevice.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

namespace caas::media {

// A last frame still waiting for its partner is written alone, so the recording does not lose its
// end.
CallRecorder::~CallRecorder() {
    if (m_pendingSide >= 0 && m_out) m_out->Write(m_pending, kFrame);
}

void CallRecorder::add(int side, const int16_t* frame) {
    if (!m_out) return;
    if (m_pendingSide < 0) {
        std::memcpy(m_pending, frame, sizeof m_pending);
        m_pendingSide = side;
        return;
    }
    // The other side gave nothing in between: the waiting frame goes out alone and the new one
    // waits instead. Sent, Sent, Heard thus writes two frames, the second one mixed.
    if (m_pendingSide == side) {
        m_out->Write(m_pending, kFrame);
        std::memcpy(m_pending, frame, sizeof m_pending);
        return;
    }
    for (size_t i = 0; i < kFrame; ++i) {
        // Summed as int and clamped, since two loud samples overflow 16 bits: 30000 + 10000 is
        // stored as 32767.
        int v = m_pending[i] + frame[i];
        m_pending[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
    m_out->Write(m_pending, kFrame);
    m_pendingSide = -1;
}

// Invariant: head < buf.size() and count <= buf.size(). dropped counts only what Write pushed out
// or skipped, not what Discard let go.
struct SampleRing::Impl {
    DuRezoviz::Mutex mutex;
    std::vector<int16_t> buf GUARDED_BY(mutex);
    size_t head GUARDED_BY(mutex) = 0;  // the oldest sample
    size_t count GUARDED_BY(mutex) = 0;
    uint64_t dropped GUARDED_BY(mutex) = 0;
};

SampleRing::SampleRing(size_t capacity) : m_impl(new Impl) {
    DuRezoviz::MutexLock lock(m_impl->mutex);
    // At least one sample, because each index is taken modulo the size.
    m_impl->buf.assign(std::max<size_t>(1, capacity), 0);
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
SampleRing::~SampleRing() = default;

void SampleRing::Write(const int16_t* in, size_t n) {
    Impl& r = *m_impl;
    DuRezoviz::MutexLock lock(r.mutex);
    const size_t cap = r.buf.size();
    if (n > cap) {  // only the newest fit
        r.dropped += n - cap;
        in += n - cap;
        n = cap;
    }
    if (r.count + n > cap) {
        // Makes room by moving head past the oldest: with room for 10, 8 held and 5 coming, 3 are
        // dropped, and the ring ends up full.
        size_t drop = r.count + n - cap;
        r.head = (r.head + drop) % cap;
        r.count -= drop;
        r.dropped += drop;
    }
    size_t tail = (r.head + r.count) % cap;
    for (size_t i = 0; i < n; ++i) r.buf[(tail + i) % cap] = in[i];
    r.count += n;
}

size_t SampleRing::Read(int16_t* out, size_t n) {
    Impl& r = *m_impl;
    DuRezoviz::MutexLock lock(r.mutex);
    const size_t cap = r.buf.size();
    size_t k = std::min(n, r.count);
    for (size_t i = 0; i < k; ++i) out[i] = r.buf[(r.head + i) % cap];
    r.head = (r.head + k) % cap;
    r.count -= k;
    std::fill(out + k, out + n, int16_t(0));
    return k;
}

void SampleRing::Discard(size_t n) {
    Impl& r = *m_impl;
    DuRezoviz::MutexLock lock(r.mutex);
    // Limited first, as count is unsigned and would wrap below zero.
    n = std::min(n, r.count);
    r.head = (r.head + n) % r.buf.size();
    r.count -= n;
}

size_t SampleRing::Level() const {
    DuRezoviz::MutexLock lock(m_impl->mutex);
    return m_impl->count;
}

uint64_t SampleRing::dropped() const {
    DuRezoviz::MutexLock lock(m_impl->mutex);
    return m_impl->dropped;
}

void CardPlayout::Put(const int16_t* frame) {
    // The level is taken before this frame is added. A positive answer means the ring holds too
    // much, a negative one too little.
    const int c = m_drift.Tick(static_cast<int>(m_ring.Level()), QuietFrame(frame, kFrame));
    if (c == 1 || c == -1) {
        int16_t out[kFrame + 1];
        // Too full by a little: the frame is squeezed into 159 samples; too empty: stretched to
        // 161, hence the extra place in out.
        const size_t n = static_cast<size_t>(static_cast<int>(kFrame) - c);
        Refit(frame, kFrame, out, n);
        m_ring.Write(out, n);
        return;
    }
    if (c > 0) m_ring.Discard(static_cast<size_t>(c));
    if (c < 0) {  // ran dry: silence first, so that the card does not run dry again at once
        std::vector<int16_t> pad(static_cast<size_t>(-c), 0);
        m_ring.Write(pad.data(), pad.size());
    }
    m_ring.Write(frame, kFrame);
}

void CardCapture::Take(int16_t* frame) {
    // Decided before reading, on the last frame's quietness: a frame read cannot go back.
    if (m_owe >= kFrame) {  // filling up after running dry: silence, the ring grows
        m_owe -= kFrame;
        std::fill(frame, frame + kFrame, int16_t(0));
        return;
    }
    // Not reached while silence is owed, so the corrector does not judge a ring that is being
    // filled on purpose.
    const int c = m_drift.Tick(static_cast<int>(m_ring.Level()), m_lastQuiet);
    if (c == 1 || c == -1) {  // the card runs fast: a sample more into this frame; slow: one less
        int16_t in[kFrame + 1];
        const size_t n = static_cast<size_t>(static_cast<int>(kFrame) + c);
        m_ring.Read(in, n);
        Refit(in, n, frame, kFrame);
    } else {
        if (c > 0) m_ring.Discard(static_cast<size_t>(c));  // far over: a stall's backlog goes
        // Paid from the next tick on: for -320 this frame is still read, then two frames of
        // silence leave the ring to gain 320 samples.
        if (c < 0) m_owe = static_cast<size_t>(-c);
        m_ring.Read(frame, kFrame);
    }
    m_lastQuiet = QuietFrame(frame, kFrame);
}

namespace {

// File mode (a looped WAV or silence), none mode and a sound card that is not there
// (silence, nothing played).
class FileAudio : public AudioEndpoint {
public:
    FileAudio(std::unique_ptr<WavReader> play, std::unique_ptr<CallRecorder> rec)
        : m_play(std::move(play)), m_rec(std::move(rec)) {}
    void Capture(int16_t* frame) override {
        if (m_play)
            m_play->Read(frame, kFrame);
        else
            std::fill(frame, frame + kFrame, int16_t(0));
        if (m_rec) m_rec->Sent(frame);
    }
    void Playback(const int16_t* frame) override {
        if (m_rec) m_rec->Heard(frame);
    }

private:
    std::unique_ptr<WavReader> m_play;
    std::unique_ptr<CallRecorder> m_rec;
};

}  // namespace

std::unique_ptr<AudioEndpoint> OpenFileAudio(std::unique_ptr<WavReader> play, std::unique_ptr<CallRecorder> rec) {
    return std::make_unique<FileAudio>(std::move(play), std::move(rec));
}

std::unique_ptr<AudioEndpoint> OpenAudio(const AudioConfig& config, SdkLog& log) {
    // Opened before the mode is looked at, so that each mode can record; on failure rec stays null
    // and the endpoints skip it.
    std::unique_ptr<CallRecorder> rec;
    if (!config.recordFile.empty()) {
        auto w = std::make_unique<WavWriter>();
        std::string error;
        if (w->Open(config.recordFile, error))
            rec = std::make_unique<CallRecorder>(std::move(w));
        else
            log.Error("call not recorded: " + error);
    }
    if (config.mode == "device") return OpenDeviceAudio(std::move(rec), config, log, PortAudioSystem());
    std::unique_ptr<WavReader> play;
    if (config.mode == "file" && !config.playFile.empty()) {
        play = std::make_unique<WavReader>();
        std::string error;
        if (!play->Open(config.playFile, error)) {
            log.Error("play file not used, the call sends silence: " + error);
            // A null reader is what makes FileAudio send silence; any mode other than "device" and
            // "file" ends there too.
            play.reset();
        }
    }
    return OpenFileAudio(std::move(play), std::move(rec));
}

}  // namespace caas::media
