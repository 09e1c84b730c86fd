/*
 * Plays a WAV file as an endless loop of mono 16-bit samples at kRate, and records such samples to
 * a new WAV file. The reader checks the whole header in Open, then pulls data through a chain:
 * Read interpolates between two source samples, nextSource decodes and mixes one frame, and fill
 * refills the buffer and rewinds at the end of the data. The writer starts with an empty but valid
 * header and rewrites it as the data grows. Both do nothing harmful before a successful Open:
 * reading gives silence, writing is ignored.
 */
#include "caas/sip/Wav.h"

#include <algorithm>
#include <cstring>

#include "caas/sip/G711.h"
#include "framework/FilePath.h"

namespace caas::media {

namespace {

// The top byte is widened to unsigned first: shifted as an int, 0x80 or more would reach the sign
// bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Leaves the position at the start, where Open goes on to read the RIFF header; -1 on failure.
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
    // The file stays in the local f until every check has passed, so a failed Open closes it here
    // and leaves the reader without a file.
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
    // Kept in 64 bits: a chunk length near 4 GiB then moves it past the file's size, which ends
    // the search, rather than wrapping round.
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
            // Chunks longer than 40 bytes are read in part; the next chunk's position comes from
            // len, not from what was read.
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
            // A length beyond the end of the file is cut to what is there: with size 1044 and body
            // 44, a claimed 0xFFFFFFFF becomes 1000.
            m_dataBytes = std::min<uint64_t>(len, static_cast<uint64_t>(size - body));
            break;
        }
        // Chunks are padded to an even length that len does not count: a chunk of 5 bytes is
        // followed by the next one 6 bytes after its body.
        pos = body + len + (len & 1);
    }
    bool pcm = m_format == 1 && (m_bits == 16 || m_bits == 8);
    bool g711 = (m_format == 6 || m_format == 7) && m_bits == 8;
    if (!pcm && !g711)
        return fail("unsupported sample format " + std::to_string(m_format) + " with " + std::to_string(m_bits) +
                    " bits (PCM 16 or 8 bit, A-law or mu-law only)");
    if (m_channels != 1 && m_channels != 2) return fail(std::to_string(m_channels) + " channels (mono or stereo only)");
    // Also catches header rates above the int range, which turned negative in the cast, and bounds
    // the source samples Read consumes per output sample.
    if (m_rate < 1000 || m_rate > 192000) return fail("sample rate " + std::to_string(m_rate) + " Hz out of range");
    m_frameBytes = static_cast<unsigned>(m_channels * (m_bits / 8));
    // Drops an incomplete last frame: 1002 bytes of 16-bit stereo (4 bytes a frame) become 1000.
    // The loop then restarts on a frame boundary.
    m_dataBytes -= m_dataBytes % m_frameBytes;
    if (m_dataBytes == 0) return fail("no samples");
    m_file = f;
    // A whole number of frames, so no frame is split between two fills.
    m_buf.assign(4096 - 4096 % m_frameBytes, 0);
    m_dataPos = 0;
    m_bufPos = m_bufLen = 0;
    m_phase = 0;
    m_primed = false;
    std::fseek(m_file, m_dataStart, SEEK_SET);
    return true;
}

// Loads the next block, going back to the first sample once the data is used up. False means
// nothing was loaded, and the buffer's old indexes stay as they were.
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
    // The second try matters when the first found the file shorter than expected: that one marked
    // the data as finished, so this one rewinds. If both fail, the sample is silence.
    if (m_bufPos >= m_bufLen && !fill() && !fill()) return 0;
    const uint8_t* p = m_buf.data() + m_bufPos;
    m_bufPos += m_frameBytes;
    int sum = 0;
    for (int c = 0; c < m_channels; ++c) {
        int v;
        if (m_format == 6 || m_format == 7) {
            int16_t s = 0;
            Decode(m_format == 6 ? Codec::Pcma : Codec::Pcmu, p + c, 1, &s);
            // Unsigned 8-bit samples are centred on 128: 0 becomes -32768, 128 becomes 0 and 255
            // becomes 32512.
            v = s;
        } else if (m_bits == 8)
            v = (p[c] - 128) * 256;
        else
            v = static_cast<int16_t>(le16(p + 2 * c));
        sum += v;
    }
    // The average of the channels, not their sum, so two loud ones cannot overflow: 30000 and
    // 20000 give 25000.
    return static_cast<int16_t>(sum / m_channels);
}

void WavReader::Read(int16_t* out, size_t n) {
    if (!m_file) {
        std::fill(out, out + n, int16_t(0));
        return;
    }
    // Interpolation needs a pair of samples before the first output. Open clears the flag, so a
    // new file never blends with the previous one's last samples.
    if (!m_primed) {
        m_a = nextSource();
        m_b = nextSource();
        m_primed = true;
    }
    const uint32_t rate = static_cast<uint32_t>(m_rate);
    for (size_t i = 0; i < n; ++i) {
        // m_phase / kRate is how far the output lies from m_a towards m_b: with 100 and 200 and
        // m_phase at half of kRate, the result is 150. The phase, the pair and the buffer persist
        // between calls, so blocks join without a break.
        out[i] = static_cast<int16_t>(m_a + (static_cast<int32_t>(m_b) - m_a) * static_cast<int32_t>(m_phase) / kRate);
        m_phase += rate;
        // Brings m_phase back below kRate, one source sample per turn. A file at twice kRate takes
        // two turns per output; one at half of it takes a turn every second output.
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
    // The RIFF size counts everything after its own field: the 44-byte header less 8, plus the
    // data.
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
    // Finishes a recording still open, so its header gets its final size before the handle is
    // replaced.
    Close();
    m_file = DuRezoviz::OpenFile(path, "wb");
    if (!m_file) {
        error = "cannot create " + path;
        return false;
    }
    m_dataBytes = m_sinceUpdate = 0;
    m_full = false;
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
    // Keeps the header's 32-bit sizes from wrapping. The block that would cross the limit is cut
    // to the whole samples that fit, and later ones are ignored until the next Open.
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
        // Rounded down to whole samples, so a half-written one is not counted in the header.
        size_t wrote = std::fwrite(buf, 1, 2 * k, m_file) / 2 * 2;
        m_dataBytes += wrote;
        m_sinceUpdate += wrote;
        if (wrote < 2 * k) break;  // disk full: what is written stays readable
        done += k;
    }
    // About once per second of audio (2 bytes a sample), so a recording that is never closed still
    // has a header covering nearly all of it.
    if (m_sinceUpdate >= 2 * kRate) updateHeader();
}

void WavWriter::updateHeader() {
    m_sinceUpdate = 0;
    // Remembered so that the next samples follow the last ones after the trip to the header.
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

}  // namespace caas::media
