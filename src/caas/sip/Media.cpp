/*
 * Carries call audio between 16-bit samples, G.711 bytes, WAV files and the sound device. On the
 * receiving side, JitterBuffer::Put files frames by sequence number and Get takes one out per
 * tick. On the local side, OpenAudio builds an endpoint whose Capture supplies frames, from a
 * looping WavReader or as silence, and whose frames in both directions can go through a
 * CallRecorder into a WavWriter. SampleRing is the one part here that locks; the others keep plain
 * state and leave serialising calls to their users.
 */
#include "caas/sip/Media.h"

#include <algorithm>
#include <cstring>

#include "caas/SdkLog.h"
#include "caas/sip/AudioDevice.h"
#include "framework/FilePath.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#endif

namespace caas::media {

// ---------------------------------------------------------------------------------------
// G.711, as the ITU-T G.191 reference coder does it: magnitudes of negative samples are
// taken as one's complement, A-law works on 13 bits, µ-law on 14.

namespace {

// Magnitudes above 15 become an exponent and a four-bit mantissa whose leading one is implied. For
// 1000, ix is 62, halved once to 31 with iexp 2; dropping the 16 and adding 2 << 4 gives 0x2F, the
// sign bit makes it 0xAF, and the XOR with 0x55 yields 0xFA.
uint8_t alawEncode(int16_t x) {
    int ix = x < 0 ? (~x) >> 4 : x >> 4;  // 0 .. 2047
    if (ix > 15) {
        int iexp = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            ++iexp;
        }
        ix -= 16;
        ix += iexp << 4;
    }
    if (x >= 0) ix |= 0x80;
    return static_cast<uint8_t>(ix ^ 0x55);
}

int16_t alawDecode(uint8_t a) {
    int ix = (a ^ 0x55) & 0x7F;
    int iexp = ix >> 4;
    int mant = ix & 0x0F;
    if (iexp > 0) mant += 16;
    // The added 8 is half a step, placing the result in the middle of the range the code stands
    // for. 0xFA has exponent 2 and mantissa 31 with its leading one restored, so it becomes 504
    // and then 1008, against the 1000 that was encoded.
    mant = (mant << 4) + 0x08;
    if (iexp > 1) mant <<= iexp - 1;
    return static_cast<int16_t>(a > 127 ? mant : -mant);
}

// The bias of 33 makes the segment readable from the position of the highest bit. For 1000, absno
// is 283 and segno 4, so high is 4, low is 14, and with the sign bit the byte is 0xCE.
uint8_t ulawEncode(int16_t x) {
    int absno = x < 0 ? ((~x) >> 2) + 33 : (x >> 2) + 33;
    // Full scale gives 8191 + 33 = 8224; without the limit segno would reach 9 and high would turn
    // negative.
    if (absno > 0x1FFF) absno = 0x1FFF;
    int i = absno >> 6;
    int segno = 1;
    while (i != 0) {
        ++segno;
        i >>= 1;
    }
    int high = 8 - segno;
    int low = 0x0F - ((absno >> segno) & 0x0F);
    int u = (high << 4) | low;
    if (x >= 0) u |= 0x80;
    return static_cast<uint8_t>(u);
}

int16_t ulawDecode(uint8_t u) {
    int sign = u < 0x80 ? -1 : 1;
    int mantissa = ~u;
    int exponent = (mantissa >> 4) & 0x07;
    int segment = exponent + 1;
    mantissa &= 0x0F;
    int step = 4 << segment;
    // Half a step centres the value, and 4 * 33 takes the encoder's bias off again at 16-bit
    // scale. 0xCE has exponent 3, mantissa 1 and step 64: 1024 + 64 + 32 - 132 = 988. 0xFF comes
    // out as exactly 0.
    return static_cast<int16_t>(sign * ((0x80 << exponent) + step * mantissa + step / 2 - 4 * 33));
}

}  // namespace

void Encode(Codec c, const int16_t* in, size_t n, uint8_t* out) {
    if (c == Codec::Pcma)
        for (size_t i = 0; i < n; ++i) out[i] = alawEncode(in[i]);
    else
        for (size_t i = 0; i < n; ++i) out[i] = ulawEncode(in[i]);
}

void Decode(Codec c, const uint8_t* in, size_t n, int16_t* out) {
    if (c == Codec::Pcma)
        for (size_t i = 0; i < n; ++i) out[i] = alawDecode(in[i]);
    else
        for (size_t i = 0; i < n; ++i) out[i] = ulawDecode(in[i]);
}

// ---------------------------------------------------------------------------------------
// JitterBuffer

JitterBuffer::JitterBuffer(size_t depthFrames)
    : m_depth(static_cast<int>(std::clamp<size_t>(depthFrames, 1, 50))), m_slots(2 * static_cast<size_t>(m_depth)) {}

// Empties the slots and makes seq the next frame due. Playback stops, so Get fills up to the depth
// again; the statistics carry on across the restart.
void JitterBuffer::sync(uint32_t ssrc, uint16_t seq) {
    for (Slot& s : m_slots) s.full = false;
    m_synced = true;
    m_playing = false;
    m_ssrc = ssrc;
    m_next = seq;
    m_head = 0;
    m_highest = seq;
}

// The head slot belongs to m_next, so both must move together. A caller deals with the slot's
// content first, since a slot left full would reappear one lap later as a frame of the wrong
// number.
void JitterBuffer::advance() {
    ++m_next;
    m_head = (m_head + 1) % m_slots.size();
}

size_t JitterBuffer::held() const {
    size_t n = 0;
    for (const Slot& s : m_slots) n += s.full ? 1 : 0;
    return n;
}

void JitterBuffer::Put(uint32_t ssrc, uint16_t seq, uint32_t /*timestamp*/, const int16_t* samples, size_t n) {
    ++m_stats.received;
    if (!m_synced) {
        sync(ssrc, seq);
    } else if (ssrc != m_ssrc) {
        ++m_stats.resyncs;
        sync(ssrc, seq);
    }
    // The signed 16-bit difference keeps working across the wrap of the sequence number: with
    // m_next 65534, a packet numbered 1 gives d = 3, not a huge step back.
    int d = static_cast<int16_t>(static_cast<uint16_t>(seq - m_next));
    if (d <= -kResyncGap || d >= kResyncGap) {
        ++m_stats.resyncs;
        sync(ssrc, seq);
        d = 0;
    }
    if (d < 0) {
        ++m_stats.late;
        return;
    }
    const int capacity = static_cast<int>(m_slots.size());
    if (d >= capacity) {
        // Too far ahead: the oldest frames make room, and the new one lands where a frame
        // arriving on time would be (depth-1 ahead of the one due).
        int shift = d - (m_depth - 1);
        // With a depth of 5 there are 10 slots. A packet at d = 12 shifts by 8 and lands at d = 4.
        // Each step over a filled slot counts as overflow, each step over an empty one as lost.
        for (int i = 0; i < shift; ++i) {
            Slot& s = at(0);
            if (i < capacity && s.full)
                ++m_stats.overflow;
            else
                ++m_stats.lost;
            s.full = false;
            advance();
        }
        d = m_depth - 1;
    }
    Slot& s = at(d);
    if (s.full) {
        ++m_stats.duplicate;
        return;
    }
    if (static_cast<int16_t>(static_cast<uint16_t>(seq - m_highest)) < 0)
        ++m_stats.reordered;
    else
        m_highest = seq;
    // One packet fills exactly one slot: samples beyond kFrame are cut off, and a short packet is
    // padded with silence so that nothing of the slot's former audio is heard.
    size_t k = std::min(n, kFrame);
    if (samples && k) std::memcpy(s.samples, samples, k * sizeof(int16_t));
    std::fill(s.samples + k, s.samples + kFrame, int16_t(0));
    s.full = true;
}

bool JitterBuffer::Get(int16_t* frame) {
    std::fill(frame, frame + kFrame, int16_t(0));
    if (!m_synced) return false;
    if (!m_playing) {
        // Wait until the frames received span the depth.
        if (static_cast<int16_t>(static_cast<uint16_t>(m_highest - m_next)) < m_depth - 1) return false;
        m_playing = true;
    }
    Slot& s = at(0);
    if (s.full) {
        std::memcpy(frame, s.samples, sizeof s.samples);
        s.full = false;
        advance();
        ++m_stats.played;
        return true;
    }
    // m_next stays where it is when the buffer is empty, so the frame now due is still accepted if
    // it comes during the refill. Only when later frames are held is the missing one given up and
    // stepped over.
    if (held() == 0) {
        // Ran dry: fill up again before playing on.
        m_playing = false;
        return false;
    }
    ++m_stats.lost;
    advance();
    return false;
}

// ---------------------------------------------------------------------------------------
// Files


namespace {

// The top byte is widened to unsigned before its shift, since as an int a value of 128 or more
// would run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Leaves the file at its start. A failed ftell comes back as -1 too, so callers need only test for
// a negative size.
long fileSize(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long n = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return n;
}

}  // namespace

WavReader::~WavReader() {
    if (m_file) std::fclose(m_file);
}

// The file stays in the local f until every check has passed. A failed Open therefore leaves
// m_file null, and Read delivers silence. Chunks are walked in order, and the fmt chunk has to
// come before data.
bool WavReader::Open(const std::string& path, std::string& error) {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    std::FILE* f = DuRezoviz::OpenFile(path, "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    auto fail = [&](const std::string& why) {
        std::fclose(f);
        error = path + ": " + why;
        return false;
    };
    long size = fileSize(f);
    if (size < 0) return fail("cannot read the file");
    if (size > kMaxBytes) return fail("larger than 50 MiB");
    uint8_t riff[12];
    if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return fail("not a WAV file (no RIFF/WAVE header)");
    bool haveFmt = false;
    // Held in 64 bits because a chunk length can be close to 4 GiB, which would overflow a 32-bit
    // long before the comparison with the file size.
    long long pos = 12;
    for (;;) {
        uint8_t ch[8];
        if (pos + 8 > size || std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8)
            return fail(haveFmt ? "no data chunk" : "no fmt chunk");
        uint32_t len = le32(ch + 4);
        long long body = pos + 8;
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            if (len < 16 || body + 16 > size) return fail("fmt chunk cut short");
            size_t want = std::min<size_t>(len, sizeof fmt);
            if (std::fread(fmt, 1, want, f) < 16) return fail("fmt chunk cut short");
            m_format = le16(fmt);
            m_channels = le16(fmt + 2);
            m_rate = static_cast<int>(le32(fmt + 4));
            m_bits = le16(fmt + 14);
            if (m_format == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes
                if (len < 40 || want < 40) return fail("fmt chunk cut short");
                m_format = le16(fmt + 24);
            }
            haveFmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!haveFmt) return fail("data chunk before the fmt chunk");
            m_dataStart = static_cast<long>(body);
            // A header may claim more data than the file has; the length is cut to what is really
            // there.
            m_dataBytes = std::min<uint64_t>(len, static_cast<uint64_t>(size - body));
            break;
        }
        // Chunks start at even offsets: a body of 5 bytes is followed by one pad byte that its
        // length does not count.
        pos = body + len + (len & 1);
    }
    bool pcm = m_format == 1 && (m_bits == 16 || m_bits == 8);
    bool g711 = (m_format == 6 || m_format == 7) && m_bits == 8;
    if (!pcm && !g711)
        return fail("unsupported sample format " + std::to_string(m_format) + " with " + std::to_string(m_bits) +
                    " bits (PCM 16 or 8 bit, A-law or mu-law only)");
    if (m_channels != 1 && m_channels != 2) return fail(std::to_string(m_channels) + " channels (mono or stereo only)");
    if (m_rate < 1000 || m_rate > 192000) return fail("sample rate " + std::to_string(m_rate) + " Hz out of range");
    m_frameBytes = static_cast<unsigned>(m_channels * (m_bits / 8));
    // Drops a trailing partial frame. As the buffer also holds whole frames, nextSource never
    // finds one split between two fills.
    m_dataBytes -= m_dataBytes % m_frameBytes;
    if (m_dataBytes == 0) return fail("no samples");
    m_file = f;
    m_buf.assign(4096 - 4096 % m_frameBytes, 0);
    m_dataPos = 0;
    m_bufPos = m_bufLen = 0;
    m_phase = 0;
    m_primed = false;
    std::fseek(m_file, m_dataStart, SEEK_SET);
    return true;
}

// Loads the next block and goes back to the first sample at the end of the data, which is what
// loops the file. Only whole frames are kept from a short read.
bool WavReader::fill() {
    if (m_dataPos >= m_dataBytes) {
        m_dataPos = 0;
        if (std::fseek(m_file, m_dataStart, SEEK_SET) != 0) return false;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(m_buf.size(), m_dataBytes - m_dataPos));
    size_t got = std::fread(m_buf.data(), 1, want, m_file);
    got -= got % m_frameBytes;
    if (got == 0) {
        // The file shrank under us: start over from the top next time.
        m_dataPos = m_dataBytes;
        return false;
    }
    m_dataPos += got;
    m_bufPos = 0;
    m_bufLen = got;
    return true;
}

int16_t WavReader::nextSource() {
    // The second fill is the retry from the top: a first one that read nothing has marked the data
    // as finished, so the next rewinds. If that fails as well, the sample is silence.
    if (m_bufPos >= m_bufLen && !fill() && !fill()) return 0;
    const uint8_t* p = m_buf.data() + m_bufPos;
    m_bufPos += m_frameBytes;
    int sum = 0;
    for (int c = 0; c < m_channels; ++c) {
        int v;
        if (m_format == 6)
            v = alawDecode(p[c]);
        else if (m_format == 7)
            v = ulawDecode(p[c]);
        else if (m_bits == 8)
            v = (p[c] - 128) * 256;
        else
            v = static_cast<int16_t>(le16(p + 2 * c));
        sum += v;
    }
    return static_cast<int16_t>(sum / m_channels);
}

// Resamples to kRate by drawing a straight line between the neighbouring source samples m_a and
// m_b. m_phase is the position between them in units of 1/kRate and carries over between calls, so
// consecutive frames join without a jump.
void WavReader::Read(int16_t* out, size_t n) {
    if (!m_file) {
        std::fill(out, out + n, int16_t(0));
        return;
    }
    if (!m_primed) {
        m_a = nextSource();
        m_b = nextSource();
        m_primed = true;
    }
    const uint32_t rate = static_cast<uint32_t>(m_rate);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(m_a + (static_cast<int32_t>(m_b) - m_a) * static_cast<int32_t>(m_phase) / kRate);
        m_phase += rate;
        // At a kRate of 8000, a 44100 Hz file moves on 5 source samples after the first output and
        // keeps a phase of 4100. A 4000 Hz file moves on at every second output, with a midpoint
        // in between.
        while (m_phase >= static_cast<uint32_t>(kRate)) {
            m_phase -= kRate;
            m_a = m_b;
            m_b = nextSource();
        }
    }
}

namespace {
constexpr uint32_t kWavHeader = 44;
void wavHeader(uint8_t* h, uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 on top of the data.
    put32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);              // PCM
    put16(h + 22, 1);              // mono
    put32(h + 24, kRate);          // samples per second
    put32(h + 28, kRate * 2);      // bytes per second
    put16(h + 32, 2);              // bytes per frame
    put16(h + 34, 16);             // bits per sample
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}
}  // namespace

bool WavWriter::Open(const std::string& path, std::string& error) {
    Close();
    m_file = DuRezoviz::OpenFile(path, "wb");
    if (!m_file) {
        error = "cannot create " + path;
        return false;
    }
    m_dataBytes = m_sinceUpdate = 0;
    m_full = false;
    // A header for zero bytes goes out at once, which reserves its room and exposes an unwritable
    // file here rather than during the call.
    uint8_t h[kWavHeader];
    wavHeader(h, 0);
    if (std::fwrite(h, 1, kWavHeader, m_file) != kWavHeader || std::fflush(m_file) != 0) {
        std::fclose(m_file);
        m_file = nullptr;
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void WavWriter::Write(const int16_t* samples, size_t n) {
    if (!m_file || m_full) return;
    // WAV sizes are 32-bit fields. The limit keeps both the data size and the RIFF size within
    // them; the write that reaches it is shortened, and later ones are ignored.
    const uint64_t limit = 0xFFFFFFFFull - kWavHeader - 1;
    if (m_dataBytes + 2 * n > limit) {
        n = static_cast<size_t>((limit - m_dataBytes) / 2);
        m_full = true;
    }
    uint8_t buf[2 * kFrame];
    size_t done = 0;
    while (done < n) {
        size_t k = std::min(n - done, kFrame);
        for (size_t i = 0; i < k; ++i) put16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
        // Counts whole samples only, so a write cut off in the middle of a sample does not give
        // the header an odd size.
        size_t wrote = std::fwrite(buf, 1, 2 * k, m_file) / 2 * 2;
        m_dataBytes += wrote;
        m_sinceUpdate += wrote;
        if (wrote < 2 * k) break;  // disk full: what is written stays readable
        done += k;
    }
    // 2 * kRate bytes are one second of audio, so if the process dies, the header on disk lags by
    // about that much.
    if (m_sinceUpdate >= 2 * kRate) updateHeader();
}

// Overwrites the header in place and returns to the end, where the next Write has to continue.
void WavWriter::updateHeader() {
    m_sinceUpdate = 0;
    long end = std::ftell(m_file);
    uint8_t h[kWavHeader];
    wavHeader(h, static_cast<uint32_t>(m_dataBytes));
    if (std::fseek(m_file, 0, SEEK_SET) == 0) {
        std::fwrite(h, 1, kWavHeader, m_file);
        std::fseek(m_file, end, SEEK_SET);
    }
    std::fflush(m_file);
}

void WavWriter::Close() {
    if (!m_file) return;
    updateHeader();
    std::fclose(m_file);
    m_file = nullptr;
}

// ---------------------------------------------------------------------------------------
// The endpoints

CallRecorder::~CallRecorder() {
    // A frame still waiting for its counterpart is written alone; otherwise the last 20 ms would
    // be missing.
    if (m_pendingSide >= 0 && m_out) m_out->Write(m_pending, kFrame);
}

// Mixes the two directions into one track by holding a frame until the other side's arrives. If
// the same side comes twice, the held frame is written unmixed and the new one takes its place, so
// a silent direction does not stall the recording.
void CallRecorder::add(int side, const int16_t* frame) {
    if (!m_out) return;
    if (m_pendingSide < 0) {
        std::memcpy(m_pending, frame, sizeof m_pending);
        m_pendingSide = side;
        return;
    }
    if (m_pendingSide == side) {
        m_out->Write(m_pending, kFrame);
        std::memcpy(m_pending, frame, sizeof m_pending);
        return;
    }
    for (size_t i = 0; i < kFrame; ++i) {
        int v = m_pending[i] + frame[i];
        // The sum is formed as an int and limited: 30000 + 10000 is stored as 32767 instead of
        // wrapping to a negative value.
        m_pending[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
    m_out->Write(m_pending, kFrame);
    m_pendingSide = -1;
}

// The samples held run from head for count places, wrapping at the end of buf. Under the mutex,
// head stays below buf.size() and count never exceeds it.
struct SampleRing::Impl {
    DuRezoviz::Mutex mutex;
    std::vector<int16_t> buf GUARDED_BY(mutex);
    size_t head GUARDED_BY(mutex) = 0;  // the oldest sample
    size_t count GUARDED_BY(mutex) = 0;
    uint64_t dropped GUARDED_BY(mutex) = 0;
};

SampleRing::SampleRing(size_t capacity) : m_impl(new Impl) {
    DuRezoviz::MutexLock lock(m_impl->mutex);
    // At least one sample of room, because every index is taken modulo the size.
    m_impl->buf.assign(std::max<size_t>(1, capacity), 0);
}

SampleRing::~SampleRing() = default;

// Never waits for room: the newest samples win and the oldest are discarded and counted. With
// capacity 8 and 6 held, writing 4 drops 2, moves head on by 2 and leaves the ring full.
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
        size_t drop = r.count + n - cap;
        r.head = (r.head + drop) % cap;
        r.count -= drop;
        r.dropped += drop;
    }
    size_t tail = (r.head + r.count) % cap;
    for (size_t i = 0; i < n; ++i) r.buf[(tail + i) % cap] = in[i];
    r.count += n;
}

// Always fills all n places, with silence after the samples available; the return value tells how
// many were real.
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

uint64_t SampleRing::dropped() const {
    DuRezoviz::MutexLock lock(m_impl->mutex);
    return m_impl->dropped;
}

namespace {

// File mode (a looped WAV or silence) and none mode (silence, nothing played).
class FileAudio : public AudioEndpoint {
public:
    FileAudio(std::unique_ptr<WavReader> play, std::unique_ptr<CallRecorder> rec)
        : m_play(std::move(play)), m_rec(std::move(rec)) {}
    // The recorder gets the same frame the caller does, silence included, so the sent side has a
    // frame for every Capture.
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

// Neither a recording that cannot be created nor an unusable play file fails the call: each is
// logged, and the call goes on without it. Device mode hands the recorder over and does not look
// at playFile; any mode other than "device" and "file" sends silence.
std::unique_ptr<AudioEndpoint> OpenAudio(const AudioConfig& config, SdkLog& log) {
    std::unique_ptr<CallRecorder> rec;
    if (!config.recordFile.empty()) {
        auto w = std::make_unique<WavWriter>();
        std::string error;
        if (w->Open(config.recordFile, error))
            rec = std::make_unique<CallRecorder>(std::move(w));
        else
            log.Error("call not recorded: " + error);
    }
    if (config.mode == "device") return OpenDeviceAudio(std::move(rec), log);
    std::unique_ptr<WavReader> play;
    if (config.mode == "file" && !config.playFile.empty()) {
        play = std::make_unique<WavReader>();
        std::string error;
        if (!play->Open(config.playFile, error)) {
            log.Error("play file not used, the call sends silence: " + error);
            play.reset();
        }
    }
    return std::make_unique<FileAudio>(std::move(play), std::move(rec));
}

// ---------------------------------------------------------------------------------------

#ifdef _WIN32
TimerResolution::TimerResolution() : m_raised(timeBeginPeriod(1) == TIMERR_NOERROR) {}
// Each successful timeBeginPeriod needs its matching timeEndPeriod with the same value, so a
// request that was refused is not undone.
TimerResolution::~TimerResolution() {
    if (m_raised) timeEndPeriod(1);
}
#else
TimerResolution::TimerResolution() = default;
TimerResolution::~TimerResolution() = default;
#endif

}  // namespace caas::media
