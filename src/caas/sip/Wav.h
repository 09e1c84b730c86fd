#pragma once
// WAV files: the file a call plays (file mode) and the recording of a call. Used from one
// thread at a time (the engine's).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace caas::media {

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

}  // namespace caas::media
