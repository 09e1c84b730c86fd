#pragma once
// The media side of a SIP call, without any SIP or RTP: G.711, the receive jitter buffer,
// WAV files and what a call hears and says (a file, the sound card or nothing).
//
// The SIP engine drives all of it from its own thread: every 20 ms per call it takes one
// frame from AudioEndpoint::Capture, encodes and sends it; received packets are decoded
// into the JitterBuffer, and one frame a tick goes from JitterBuffer::Get to
// AudioEndpoint::Playback. The classes here have no thread of their own and are used from
// one thread at a time (the engine's); only the sound card endpoint (device mode) has a
// second thread, PortAudio's, which it keeps to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace caas { class SdkLog; }

namespace caas::media {

constexpr int kRate = 8000;     // samples per second
constexpr size_t kFrame = 160;  // samples in 20 ms

// ---- G.711 (ITU-T G.711, the algorithm of the ITU-T G.191 reference coder) ----
enum class Codec { Pcmu = 0, Pcma = 8 };  // RTP payload types
void Encode(Codec c, const int16_t* in, size_t n, uint8_t* out);
void Decode(Codec c, const uint8_t* in, size_t n, int16_t* out);

// ---- The receive path ----
// RTP packets in any order, one frame out per 20 ms tick. Each packet carries one frame
// (a shorter one is padded with silence, a longer one cut); its sequence number places it.
// Timestamps are not needed for that and are not used.
//
// After the first packet of a stream (an SSRC) the buffer waits until the packets received
// span depth frames (seq .. seq+depth-1, in any order), then plays one frame per Get: a
// frame plays depth-1 ticks after it would have arrived in order, so a packet up to that
// much behind its place is still on time. It holds up to 2*depth frames, so a packet that
// arrives early, ahead of others, waits for its turn. A frame missing when its turn comes
// while later ones wait is lost (silence); a packet whose turn has passed is late, one
// already held a duplicate (both dropped). A packet 2*depth or more ahead of the frame due
// pushes the oldest frames out (overflow; missing ones among them count as lost) until it
// lies depth-1 ahead. When the buffer runs dry it waits for depth frames again. A new
// SSRC, or a sequence number kResyncGap or more frames away from the one due, starts over
// (a resync).
class JitterBuffer {
public:
    static constexpr int kResyncGap = 200;

    explicit JitterBuffer(size_t depthFrames = 3);  // 1..50
    void Put(uint32_t ssrc, uint16_t seq, uint32_t timestamp, const int16_t* samples, size_t n);
    // The next 20 ms to play. False (frame filled with silence) before the first packet,
    // while filling up, for a lost frame and while empty; true for a received frame.
    bool Get(int16_t* frame /* kFrame samples */);
    struct Stats {
        uint64_t received = 0, played = 0, lost = 0, reordered = 0, duplicate = 0, late = 0, resyncs = 0;
        uint64_t overflow = 0;  // received frames pushed out unplayed by packets far ahead
    };
    const Stats& stats() const { return m_stats; }

private:
    struct Slot {
        bool full = false;
        int16_t samples[kFrame];
    };
    void sync(uint32_t ssrc, uint16_t seq);
    Slot& at(int ahead) { return m_slots[(m_head + static_cast<size_t>(ahead)) % m_slots.size()]; }  // of m_next
    void advance();  // m_next moves on
    size_t held() const;

    int m_depth;
    std::vector<Slot> m_slots;  // 2*depth: the frames m_next .. m_next+2*depth-1
    bool m_synced = false;
    bool m_playing = false;
    uint32_t m_ssrc = 0;
    uint16_t m_next = 0;     // the frame Get plays next
    size_t m_head = 0;       // its slot
    uint16_t m_highest = 0;  // the highest sequence number received in this stream
    Stats m_stats;
};

// ---- Files ----
// Files are named by UTF-8 paths and opened through framework/FilePath.h (on Windows the
// wide-character call, so that folders with Chinese names work).

// Reads a WAV file as 8 kHz mono 16-bit samples, endlessly (it starts again at the end),
// from the file itself, a block at a time. Takes RIFF/WAVE with PCM 16-bit or 8-bit
// unsigned, A-law or µ-law, mono or stereo (averaged), at any rate from 1000 to 192000 Hz
// (linear interpolation). Unknown chunks are skipped; a data chunk longer than the file is
// cut to what is there.
class WavReader {
public:
    static constexpr long kMaxBytes = 50L * 1024 * 1024;

    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // False, with error saying why (for the log), when the file cannot be read or is not
    // a WAV file of the kinds above, or is larger than kMaxBytes.
    bool Open(const std::string& utf8Path, std::string& error);
    // n samples; the file loops. Silence when not open.
    void Read(int16_t* out, size_t n);

    int sourceRate() const { return m_rate; }
    int sourceChannels() const { return m_channels; }
    uint64_t sourceFrames() const { return m_dataBytes / m_frameBytes; }

private:
    int16_t nextSource();  // the next source frame as one mono sample, looping
    bool fill();

    std::FILE* m_file = nullptr;
    int m_format = 0;  // 1 PCM, 6 A-law, 7 µ-law
    int m_bits = 0;
    int m_channels = 0;
    int m_rate = 0;
    unsigned m_frameBytes = 1;
    long m_dataStart = 0;
    uint64_t m_dataBytes = 0;
    uint64_t m_dataPos = 0;  // bytes of the data chunk read into m_buf so far
    std::vector<uint8_t> m_buf;
    size_t m_bufPos = 0, m_bufLen = 0;
    // Interpolation: output lies between m_a and m_b at m_phase / kRate.
    int16_t m_a = 0, m_b = 0;
    uint32_t m_phase = 0;
    bool m_primed = false;
};

// Writes 8 kHz 16-bit mono WAV as it goes. The header's sizes are brought up to date
// about once a second (and at Close), so a file left behind by a crash reads up to its
// last second.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& utf8Path, std::string& error);
    void Write(const int16_t* samples, size_t n);
    void Close();
    bool isOpen() const { return m_file != nullptr; }

private:
    void updateHeader();
    std::FILE* m_file = nullptr;
    uint64_t m_dataBytes = 0;
    uint64_t m_sinceUpdate = 0;
    bool m_full = false;  // a WAV file holds at most 4 GiB: beyond it the rest is dropped
};

// ---- What a call hears and says ----
struct AudioConfig {
    std::string mode = "file";  // "file", "device" or "none"
    std::string playFile;       // file mode: WAV to send, looped; empty: silence
    std::string recordFile;     // file or device mode: WAV to record (both directions mixed), empty: none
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

// Windows: raises the system timer resolution to 1 ms (timeBeginPeriod(1)) while an
// object lives, so 20 ms pacing does not jitter on the 15.6 ms default tick; nothing
// elsewhere. The engine holds one while any call is up.
class TimerResolution {
public:
    TimerResolution();
    ~TimerResolution();
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

private:
    [[maybe_unused]] bool m_raised = false;  // Windows: timeBeginPeriod succeeded
};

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
    uint64_t dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace caas::media
