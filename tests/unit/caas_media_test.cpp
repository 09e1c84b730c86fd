// The media side of SIP calls: G.711, WAV files, and the
// endpoints of a call (file, none, and device on a machine without a sound card).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "caas/SdkLog.h"
#include "caas/sip/Media.h"
#include "framework/FilePath.h"

using namespace caas::media;

namespace {

// ---- G.711 -------------------------------------------------------------------------------

TEST(CaasMediaG711, KnownCodePoints) {
    // Encoder: zero, the smallest negative (one's complement magnitude, as ITU-T G.191),
    // full scale both ways and a value inside a segment.
    struct Enc {
        // The row for 1000, worked through: mu-law adds 132 to get 1132, which lies in the segment
        // from 1024 to 2047 (number 3) at step 1, giving 0x31, inverted to 0xCE. A-law puts 1000
        // in segment 2 at step 15, giving 0x2F, which with the sign bit set and the even bits
        // flipped is 0xFA.
        int16_t x;
        uint8_t ulaw, alaw;
    } enc[] = {
        {0, 0xFF, 0xD5}, {-1, 0x7F, 0x55}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A}, {1000, 0xCE, 0xFA},
    };
    for (const Enc& e : enc) {
        uint8_t u = 0, a = 0;
        Encode(Codec::Pcmu, &e.x, 1, &u);
        Encode(Codec::Pcma, &e.x, 1, &a);
        EXPECT_EQ(u, e.ulaw) << e.x;
        EXPECT_EQ(a, e.alaw) << e.x;
    }
    // Decoder: the first level of every segment (G.711's tables), each sign.
    struct Dec {
        Codec c;
        uint8_t code;
        int16_t value;
    } dec[] = {
        {Codec::Pcmu, 0xFF, 0},     {Codec::Pcmu, 0x7F, 0},      {Codec::Pcmu, 0xF0, 120},   {Codec::Pcmu, 0xE0, 372},
        {Codec::Pcmu, 0xD0, 876},   {Codec::Pcmu, 0xC0, 1884},   {Codec::Pcmu, 0xB0, 3900},  {Codec::Pcmu, 0xA0, 7932},
        {Codec::Pcmu, 0x90, 15996}, {Codec::Pcmu, 0x80, 32124},  {Codec::Pcmu, 0x00, -32124}, {Codec::Pcmu, 0xCE, 988},
        {Codec::Pcma, 0xD5, 8},     {Codec::Pcma, 0x55, -8},     {Codec::Pcma, 0xC5, 264},   {Codec::Pcma, 0xF5, 528},
        {Codec::Pcma, 0xE5, 1056},  {Codec::Pcma, 0x95, 2112},   {Codec::Pcma, 0x85, 4224},  {Codec::Pcma, 0xB5, 8448},
        {Codec::Pcma, 0xA5, 16896}, {Codec::Pcma, 0xAA, 32256},  {Codec::Pcma, 0x2A, -32256}, {Codec::Pcma, 0xFA, 1008},
    };
    for (const Dec& d : dec) {
        // Starts at 1, which no row expects, so a decoder that writes nothing fails even on the
        // rows whose value is 0.
        int16_t v = 1;
        Decode(d.c, &d.code, 1, &v);
        EXPECT_EQ(v, d.value) << (d.c == Codec::Pcmu ? "ulaw " : "alaw ") << int(d.code);
    }
}

// Over the whole 16-bit range: the error of encode+decode stays within half a step of the
// segment (µ-law clips above 32124), the result never goes down as the input goes up, and
// decoding is stable under a second round.
TEST(CaasMediaG711, RoundTripOverTheWholeRange) {
    for (Codec c : {Codec::Pcmu, Codec::Pcma}) {
        std::vector<int16_t> in(65536), out(65536);
        // The inputs rise with the index, from -32768 to 32767, which is what lets the loop below
        // compare each output with its neighbour.
        for (int i = 0; i < 65536; ++i) in[i] = static_cast<int16_t>(i - 32768);
        std::vector<uint8_t> code(65536);
        Encode(c, in.data(), in.size(), code.data());
        Decode(c, code.data(), code.size(), out.data());
        int worst = 0;
        for (int i = 0; i < 65536; ++i) {
            int x = in[i], y = out[i];
            // A segment's half step is its lower edge divided by 32, taken for mu-law after the
            // bias of 132 is added. For x = 1000 mu-law may be off by 1132 / 32 + 1 = 36 and is
            // off by 12 (it decodes to 988). A-law's lowest steps are 16 wide, hence the floor of
            // 8.
            int bound = c == Codec::Pcmu ? (std::abs(x) + 132) / 32 + 1 : std::max(8, std::abs(x) / 32 + 1);
            ASSERT_LE(std::abs(y - x), bound) << "x=" << x << " y=" << y;
            if (i > 0) {
                ASSERT_GE(y, out[i - 1]) << "x=" << x;
            }
            worst = std::max(worst, std::abs(y - x));
        }
        // An exact match, so a codec that became better or worse at the extremes also fails. Both
        // maxima occur at -32768: mu-law clips to -32124 (644 off), and A-law gives -32256, half
        // of its top step of 1024.
        EXPECT_EQ(worst, c == Codec::Pcmu ? 32768 - 32124 : 512) << int(c);
        // Goes the other way, from every possible code: a decoded level must encode to a code of
        // the same level, so transcoding a call again adds no further loss.
        for (int k = 0; k < 256; ++k) {
            uint8_t b = static_cast<uint8_t>(k), b2 = 0;
            int16_t v = 0, v2 = 0;
            Decode(c, &b, 1, &v);
            Encode(c, &v, 1, &b2);
            Decode(c, &b2, 1, &v2);
            EXPECT_EQ(v, v2) << k;
            if (!(c == Codec::Pcmu && k == 0x7F)) {  // µ-law's negative zero encodes as 0xFF
                EXPECT_EQ(b2, b) << k;
            }
        }
    }
}

// The jitter buffer, concealment and drift: caas_jitter_test.cpp.

// ---- WAV files ---------------------------------------------------------------------------

void put16(std::string& s, uint16_t v) {
    // WAV numbers are little-endian, so the low byte goes first whatever the byte order of the
    // machine running the test.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v));
    put16(s, static_cast<uint16_t>(v >> 16));
}
std::string chunk(const std::string& id, const std::string& body) {
    std::string s = id;
    put32(s, static_cast<uint32_t>(body.size()));
    s += body;
    // Chunks start at even offsets. The pad byte is not counted in the size field: a body of "abc"
    // gives size 3 but takes 4 + 4 + 3 + 1 = 12 bytes.
    if (body.size() & 1) s += '\0';
    return s;
}
// The 16-byte body of a fmt chunk. The byte rate and block size are derived from the other fields,
// so they agree with them: 8000 Hz, 2 channels and 16 bits give 32000 bytes a second and 4 bytes a
// block.
std::string fmt(int format, int channels, int rate, int bits) {
    std::string s;
    put16(s, static_cast<uint16_t>(format));
    put16(s, static_cast<uint16_t>(channels));
    put32(s, static_cast<uint32_t>(rate));
    put32(s, static_cast<uint32_t>(rate * channels * bits / 8));
    put16(s, static_cast<uint16_t>(channels * bits / 8));
    put16(s, static_cast<uint16_t>(bits));
    return s;
}
std::string riff(const std::string& chunks) {
    std::string s = "RIFF";
    // The RIFF size leaves out the tag and the size field itself, so it is the 4 bytes of "WAVE"
    // plus the chunks.
    put32(s, static_cast<uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}
std::string pcm16(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) put16(s, static_cast<uint16_t>(static_cast<int16_t>(x)));
    return s;
}
// Takes exactly n samples, which may be more than the file holds: an open reader is expected to
// start again from the top.
std::vector<int16_t> readSamples(WavReader& r, size_t n) {
    std::vector<int16_t> v(n);
    r.Read(v.data(), n);
    return v;
}

struct WavFixture : ::testing::Test {
    dctest::TempDir dir{"media"};
    // Returns the value of dir.Write, which the tests hand to Open as the path.
    std::string write(const std::string& name, const std::string& bytes) { return dir.Write(name, bytes); }
};

TEST_F(WavFixture, ReadsTheKindsItTakesAsEightKilohertzMono) {
    std::string ext = fmt(0xFFFE, 1, 8000, 16);
    // The number of extension bytes that follow: 2 for the valid bits, 4 for the channel mask and
    // 16 for the sub-format, 22 in all.
    put16(ext, 22);
    put16(ext, 16);
    put32(ext, 4);
    put32(ext, 1);  // sub-format: PCM
    // The rest of the 16-byte sub-format is filler, not the standard tail. The case expects the
    // file to play all the same, so the reader must go by the leading number.
    ext += std::string(12, '\x01');
    // Most lists run past the end of the data to catch the wrap to the first sample. In the 4 kHz
    // case the gap between the last sample and the first is interpolated too: 300, then 150, then
    // 0. For 8-bit input 0x80 is the zero level, and 0xff becomes 127 * 256 = 32512. The overlong
    // data chunk claims 1000 bytes but holds 6, so three samples play and repeat.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int16_t> expected;  // the first samples read
    } cases[] = {
        {"16-bit mono 8 kHz, looped", riff(chunk("fmt ", fmt(1, 1, 8000, 16)) + chunk("data", pcm16({1, -2, 3}))),
         {1, -2, 3, 1, -2, 3, 1}},
        {"stereo is averaged", riff(chunk("fmt ", fmt(1, 2, 8000, 16)) + chunk("data", pcm16({1000, 3000, -100, -300}))),
         {2000, -200, 2000}},
        {"8-bit unsigned", riff(chunk("fmt ", fmt(1, 1, 8000, 8)) + chunk("data", std::string("\x80\xff\x00", 3))),
         {0, 32512, -32768, 0}},
        {"16 kHz: every second sample", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", pcm16({0, 10, 20, 30, 40, 50}))),
         {0, 20, 40, 0}},
        {"4 kHz: interpolated", riff(chunk("fmt ", fmt(1, 1, 4000, 16)) + chunk("data", pcm16({0, 100, 200, 300}))),
         {0, 50, 100, 150, 200, 250, 300, 150, 0}},
        {"unknown chunks skipped, odd sizes padded",
         riff(chunk("LIST", "abc") + chunk("fmt ", fmt(1, 1, 8000, 16)) + chunk("fact", "x") + chunk("data", pcm16({7, 8}))),
         {7, 8, 7}},
        {"A-law", riff(chunk("fmt ", fmt(6, 1, 8000, 8)) + chunk("data", "\xd5\x55\xaa")), {8, -8, 32256}},
        {"mu-law", riff(chunk("fmt ", fmt(7, 1, 8000, 8)) + chunk("data", std::string("\xff\x80\x00", 3))), {0, 32124, -32124}},
        {"extensible PCM", riff(chunk("fmt ", ext) + chunk("data", pcm16({5, 6}))), {5, 6, 5}},
        {"data chunk longer than the file: what is there",
         riff(chunk("fmt ", fmt(1, 1, 8000, 16))) + "data" + std::string("\xe8\x03\x00\x00", 4) + pcm16({4, 5, 6}),
         {4, 5, 6, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavReader r;
        std::string error;
        ASSERT_TRUE(r.Open(write("in.wav", c.bytes), error)) << error;
        EXPECT_EQ(readSamples(r, c.expected.size()), c.expected);
    }
}

TEST_F(WavFixture, RefusesWhatItCannotPlayAndSaysWhy) {
    const std::string f16 = chunk("fmt ", fmt(1, 1, 8000, 16));
    const std::string data = chunk("data", pcm16({1, 2}));
    // Each file is broken in one place, and error is only the part of the message that names the
    // reason. "fmt cut short" keeps 30 bytes: 12 of RIFF header, 8 of chunk header and 10 of the
    // 16 in the body. The last case declares a chunk of 0x7fffffff bytes, so skipping it must end
    // the search and not wrap round or loop.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "not a WAV file"},
        {"not RIFF", "RIFX" + riff(f16 + data).substr(4), "not a WAV file"},
        {"RIFF but not WAVE", std::string("RIFF\x10\x00\x00\x00" "AVI ", 12) + f16, "not a WAV file"},
        {"header only", riff(""), "no fmt chunk"},
        {"data before fmt", riff(data + f16), "data chunk before the fmt chunk"},
        {"fmt cut short", riff(f16).substr(0, 30), "fmt chunk cut short"},
        {"no data chunk", riff(f16 + chunk("LIST", "abcd")), "no data chunk"},
        {"float samples", riff(chunk("fmt ", fmt(3, 1, 8000, 32)) + chunk("data", std::string(8, '\0'))), "unsupported sample format 3"},
        {"24-bit PCM", riff(chunk("fmt ", fmt(1, 1, 8000, 24)) + chunk("data", std::string(6, '\0'))), "unsupported sample format 1 with 24 bits"},
        {"three channels", riff(chunk("fmt ", fmt(1, 3, 8000, 16)) + chunk("data", std::string(6, '\0'))), "3 channels"},
        {"rate zero", riff(chunk("fmt ", fmt(1, 1, 0, 16)) + data), "sample rate 0 Hz"},
        {"no samples", riff(f16 + chunk("data", "")), "no samples"},
        {"half a sample", riff(f16 + chunk("data", "x")), "no samples"},
        {"chunk size past the end", riff(chunk("LIST", "abcd")).substr(0, 12) + "LIST\xff\xff\xff\x7f", "no fmt chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavReader r;
        std::string path = write("bad.wav", c.bytes), error;
        EXPECT_FALSE(r.Open(path, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The path must be in the message as well, so that whoever reads it knows which file was
        // refused.
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_EQ(readSamples(r, 3), std::vector<int16_t>(3, 0));  // silence when not open
    }
    WavReader r;
    std::string error;
    EXPECT_FALSE(r.Open(dir.PathOf("missing.wav"), error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

    // Over 50 MiB: refused before anything is read (a sparse file).
    std::string big = riff(f16 + data);
    std::string path = write("big.wav", big);
    // "r+b" keeps the valid header and data already written, so size is the only ground left for
    // refusing the file. Opening with "w" would empty it.
    std::FILE* f = DuRezoviz::OpenFile(path, "r+b");
    ASSERT_TRUE(f);
    // The byte written at offset kMaxBytes makes the file kMaxBytes + 1 long, the smallest size
    // over the limit.
    ASSERT_EQ(std::fseek(f, WavReader::kMaxBytes, SEEK_SET), 0);
    std::fputc(0, f);
    std::fclose(f);
    EXPECT_FALSE(r.Open(path, error));
    EXPECT_NE(error.find("larger than 50 MiB"), std::string::npos) << error;
}

uint32_t le32At(const std::string& s, size_t at) {
    // Each byte goes through uint8_t first because char may be signed: in 16000 (80 3E 00 00) the
    // 0x80 would otherwise become -128 and set all the higher bits. The top byte is widened to 32
    // bits before its shift so that it cannot overflow an int.
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST_F(WavFixture, WriterRoundTripAndAHeaderKeptUpWhileWriting) {
    // A Chinese file name: the path goes through the wide-character calls on Windows.
    const std::string path = dir.Path().u8string() + "/\xe5\xbd\x95\xe9\x9f\xb3-\xe9\x80\x9a\xe8\xaf\x9d.wav";
    std::vector<int16_t> ramp(12000);
    // Wraps round the 16-bit range on purpose: the first value, -40000, becomes 25536. As 7 is
    // odd, no value repeats within 65536 samples, so a lost, doubled or swapped frame shows in the
    // comparison at the end.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 7 - 40000);
    {
        // The writer lives only in this block. Its destructor closes the file and puts the final
        // sizes in the header, which the checks after the block rely on.
        WavWriter w;
        std::string error;
        ASSERT_TRUE(w.Open(path, error)) << error;
        // The length of the ramp must be a multiple of kFrame, or the last Write would read past
        // its end.
        for (size_t i = 0; i < ramp.size(); i += kFrame) w.Write(ramp.data() + i, kFrame);
        // 1.5 s written and not closed: the header on disk covers the first whole second.
        std::string onDisk;
        {
            std::FILE* f = DuRezoviz::OpenFile(path, "rb");
            ASSERT_TRUE(f) << "the file is there under its UTF-8 name";
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) onDisk.append(buf, n);
            std::fclose(f);
        }
        // At least the header and the second it declares must be on disk; how much of the
        // remaining half second has arrived is left open.
        ASSERT_GE(onDisk.size(), 44u + 16000u);
        EXPECT_EQ(onDisk.substr(0, 4), "RIFF");
        // One second is 8000 samples of 2 bytes. The header may lag behind the data but must not
        // promise more than is there, so that a recording cut off by a crash still plays.
        EXPECT_EQ(le32At(onDisk, 40), 16000u);
        EXPECT_EQ(le32At(onDisk, 4), 36u + 16000u);
    }
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
    std::FILE* f = DuRezoviz::OpenFile(path, "rb");
    ASSERT_TRUE(f);
    std::string bytes(44, '\0');
    ASSERT_EQ(std::fread(&bytes[0], 1, 44, f), 44u);
    std::fclose(f);
    // The closed file: 8 kHz 16-bit mono PCM, sizes exact.
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32At(bytes, 4), 36u + 24000u);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32At(bytes, 16), 16u);
    // Reads two 16-bit fields at once, the format in the low half and the channel count in the
    // high half; offset 32 below holds the block size and the bits per sample in the same way.
    EXPECT_EQ(le32At(bytes, 20), 1u | 1u << 16);  // PCM, mono
    EXPECT_EQ(le32At(bytes, 24), 8000u);
    EXPECT_EQ(le32At(bytes, 28), 16000u);
    EXPECT_EQ(le32At(bytes, 32), 2u | 16u << 16);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(le32At(bytes, 40), 24000u);

    WavReader r;
    std::string error;
    ASSERT_TRUE(r.Open(path, error)) << error;
    EXPECT_EQ(r.sourceFrames(), 12000u);
    // Asks for exactly the file's length, which leaves the reader at the end, so the next read
    // shows the wrap.
    EXPECT_EQ(readSamples(r, ramp.size()), ramp);
    EXPECT_EQ(readSamples(r, 3), std::vector<int16_t>(ramp.begin(), ramp.begin() + 3));  // and again from the top
}

// ---- The endpoints of a call -------------------------------------------------------------

struct EndpointFixture : WavFixture {
    caas::SdkLog log;
    void SetUp() override { ASSERT_TRUE(log.Open(dir.PathOf("log.txt"))); }
    // The error lines logged so far. It is called while the log is still open, so it needs each
    // line to reach the disk as it is logged. A last line without a newline counts too.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        std::string text = dir.Read("log.txt");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (line.find(" [E] ") != std::string::npos) out.push_back(line);
            at = end + 1;
        }
        return out;
    }
    // The whole recording without wrapping round, or an empty vector if it can't be opened, which
    // then fails the comparison with the expected samples. Call it after the endpoint is
    // destroyed, when the header has its final size.
    std::vector<int16_t> recorded(const std::string& name) {
        WavReader r;
        std::string error;
        if (!r.Open(dir.PathOf(name), error)) return {};
        return readSamples(r, static_cast<size_t>(r.sourceFrames()));
    }
    // A play file of three frames of 100, 200 and 300.
    std::string playFile() {
        std::string d;
        for (int v : {100, 200, 300})
            for (size_t i = 0; i < kFrame; ++i) d += pcm16({v});
        return write("play.wav", riff(chunk("fmt ", fmt(1, 1, 8000, 16)) + chunk("data", d)));
    }
};

// Callers pass .data() of the temporary, which is gone at the end of the statement, so the
// receiver must use or copy the samples during the call.
std::vector<int16_t> frameOf(int16_t v) { return std::vector<int16_t>(kFrame, v); }

TEST_F(EndpointFixture, FileModeLoopsThePlayFileAndRecordsTheMix) {
    AudioConfig cfg;
    cfg.playFile = playFile();
    cfg.recordFile = dir.PathOf("rec.wav");
    std::vector<int16_t> expect;
    {
        // The endpoint is destroyed at the end of this block, which completes the recording before
        // it is read back.
        auto ep = OpenAudio(cfg, log);
        ASSERT_TRUE(ep);
        const int sent[] = {100, 200, 300, 100, 200};
        const int heard[] = {1, 2, 3, 32700, -5};
        for (int t = 0; t < 5; ++t) {
            int16_t f[kFrame];
            // The engine may hand over the far end's frame before or after taking ours.
            if (t % 2) ep->Playback(frameOf(static_cast<int16_t>(heard[t])).data());
            ep->Capture(f);
            EXPECT_EQ(std::vector<int16_t>(f, f + kFrame), frameOf(static_cast<int16_t>(sent[t]))) << t;
            if (t % 2 == 0) ep->Playback(frameOf(static_cast<int16_t>(heard[t])).data());
            // Tick 3 reaches the limit: 100 + 32700 = 32800 is recorded as 32767. No sum here
            // comes near the lower limit, so only the upper one is applied.
            int mix = std::min(32767, sent[t] + heard[t]);  // saturating
            expect.insert(expect.end(), kFrame, static_cast<int16_t>(mix));
        }
    }
    EXPECT_EQ(recorded("rec.wav"), expect);
    // The message is evaluated only when the check fails, so errors()[0] is not reached with an
    // empty list.
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

TEST(CaasMediaRecorder, PairsTheDirectionsOfATickWhicheverComesFirst) {
    dctest::TempDir dir("media");
    auto w = std::make_unique<WavWriter>();
    std::string error;
    ASSERT_TRUE(w->Open(dir.PathOf("r.wav"), error));
    {
        // Takes over the writer. A direction that comes twice in a row ends the tick before it, so
        // 3 is written alone when 4 arrives. The destructor writes the frame still waiting for its
        // partner, so the file is read only after this block.
        CallRecorder rec(std::move(w));
        rec.Sent(frameOf(1).data());
        rec.Heard(frameOf(10).data());  // 11
        rec.Heard(frameOf(20).data());
        rec.Sent(frameOf(2).data());    // 22
        rec.Sent(frameOf(3).data());
        rec.Sent(frameOf(4).data());    // 3 alone: its tick had nothing heard
        rec.Heard(frameOf(-32000).data());
        rec.Heard(frameOf(-1000).data());  // 4 - 32000, then -1000 left over at the end
    }
    WavReader r;
    ASSERT_TRUE(r.Open(dir.PathOf("r.wav"), error)) << error;
    std::vector<int16_t> expect;
    for (int v : {11, 22, 3, 4 - 32000, -1000}) expect.insert(expect.end(), kFrame, static_cast<int16_t>(v));
    EXPECT_EQ(r.sourceFrames(), expect.size());
    EXPECT_EQ(readSamples(r, expect.size()), expect);
}

TEST_F(EndpointFixture, WhatCannotBeOpenedGivesOneErrorAndTheCallGoesOn) {
    struct Case {
        const char* name;
        AudioConfig cfg;
        size_t errors;
        const char* error;
        bool records;
    } cases[] = {
        {"missing play file", {"file", dir.PathOf("none.wav"), dir.PathOf("rec.wav")}, 1, "none.wav", true},
        {"play file not a WAV", {"file", write("text.wav", "hello"), ""}, 1, "not a WAV file", false},
        {"record folder missing", {"file", "", dir.PathOf("no/such/rec.wav")}, 1, "call not recorded", false},
        {"none: silence, play file unused, still records", {"none", playFile(), dir.PathOf("rec.wav")}, 0, "", true},
        {"file without a play file: silence", {"file", "", ""}, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the recording of the case before, which could otherwise pass for this one's.
        dir.Remove("rec.wav");
        // The log is closed before it is emptied and then opened again, so that each case counts
        // only its own errors.
        log.Close();
        dir.Write("log.txt", "");
        ASSERT_TRUE(log.Open(dir.PathOf("log.txt")));
        {
            auto ep = OpenAudio(c.cfg, log);
            ASSERT_TRUE(ep);
            for (int t = 0; t < 3; ++t) {
                int16_t f[kFrame];
                // Filled with a value other than silence, so that a Capture that leaves the buffer
                // untouched is caught.
                std::fill(f, f + kFrame, int16_t(9));
                ep->Capture(f);
                EXPECT_EQ(std::vector<int16_t>(f, f + kFrame), frameOf(0));
                ep->Playback(frameOf(50).data());
            }
        }
        std::vector<std::string> e = errors();
        ASSERT_EQ(e.size(), c.errors);
        if (c.errors) {
            EXPECT_NE(e[0].find(c.error), std::string::npos) << e[0];
        }
        if (c.records) {
            // Silence was sent, so the mix is just what was heard: three frames of 50.
            EXPECT_EQ(recorded("rec.wav"), std::vector<int16_t>(3 * kFrame, 50));
        }
    }
}

// The machines this is built and tested on have no sound card: device mode says so once
// and the call goes on with silence, still recorded; it neither crashes nor hangs.
TEST_F(EndpointFixture, DeviceModeWithoutASoundCardGivesSilence) {
    for (int call = 0; call < 2; ++call) {  // PortAudio started and stopped per call, twice
        SCOPED_TRACE(call);
        log.Close();
        dir.Write("log.txt", "");
        ASSERT_TRUE(log.Open(dir.PathOf("log.txt")));
        AudioConfig cfg{"device", "", dir.PathOf("rec.wav")};
        {
            auto ep = OpenAudio(cfg, log);
            ASSERT_TRUE(ep);
            std::vector<std::string> e = errors();
            // Leaves the whole test, the second round included. An empty log here means that the
            // device opened, so a failure has to be logged before OpenAudio returns.
            if (e.empty()) GTEST_SKIP() << "this machine has a sound device";
            ASSERT_EQ(e.size(), 1u) << e[0];
            EXPECT_NE(e[0].find("sound device not used, the call goes on with silence"), std::string::npos) << e[0];
            for (int t = 0; t < 5; ++t) {
                int16_t f[kFrame];
                std::fill(f, f + kFrame, int16_t(9));
                ep->Capture(f);
                EXPECT_EQ(std::vector<int16_t>(f, f + kFrame), frameOf(0));
                ep->Playback(frameOf(77).data());
            }
        }
        // Still one after the frames and the closing: the error is logged per call, not per frame.
        EXPECT_EQ(errors().size(), 1u);
        EXPECT_EQ(recorded("rec.wav"), std::vector<int16_t>(5 * kFrame, 77));
    }
}

// ---- Media liveness -----------------------------------------------------------------------

// Scripts of a call's life on a fake clock (ms): 'd' RTP becomes due (connected, the far
// party sending), 'h' the far party holds (not due), 'p' a packet heard; each step says
// whether the call has timed out at that moment. Timeout 1000 ms unless the case says.
TEST(CaasMediaRtpWatch, TimesOutOnlyWhileRtpIsDue) {
    struct Step {
        uint64_t at;
        char event;     // 'd', 'h', 'p' or 0 (only a look)
        bool expired;   // at that moment, after the event
    };
    struct Case {
        const char* name;
        uint64_t timeoutMs;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing before the call is due", 1000, {{0, 0, false}, {5000, 0, false}}},
        {"silent from the start", 1000, {{100, 'd', false}, {1099, 0, false}, {1100, 0, true}}},
        {"each packet starts the wait afresh", 1000,
         {{0, 'd', false}, {900, 'p', false}, {1800, 'p', false}, {2799, 0, false}, {2800, 0, true}}},
        {"a hold of any length is not counted", 1000,
         {{0, 'd', false}, {500, 'h', false}, {60000, 0, false}, {60000, 'd', false}, {60999, 0, false},
          {61000, 0, true}}},
        {"a session refresh does not hide a stream that stopped", 1000,
         {{0, 'd', false}, {600, 'd', false}, {1000, 0, true}}},
        {"off", 0, {{0, 'd', false}, {10000000, 0, false}}},
        {"the clock seen going back counts as no time", 1000, {{5000, 'd', false}, {4000, 0, false}}},
    };
    for (const Case& c : cases) {
        // A fresh watch for each script, as the times in each one start over.
        RtpWatch w(c.timeoutMs);
        for (const Step& s : c.steps) {
            // Only the change from not due to due starts the wait. Due at 0 and again at 600 still
            // expires at 1000, whereas due again at 60000 after a hold runs until 61000.
            if (s.event == 'd') w.Expect(true, s.at);
            if (s.event == 'h') w.Expect(false, s.at);
            if (s.event == 'p') w.Heard(s.at);
            // Looked at after the event of the same step. The limit itself counts as expired: due
            // at 100 with 1000 ms, 1099 is still in time and 1100 is not. With unsigned times a
            // clock going from 5000 back to 4000 must not be subtracted blindly, or the wait would
            // look enormous.
            EXPECT_EQ(w.Expired(s.at), s.expired) << c.name << " at " << s.at;
        }
    }
}

TEST(CaasMediaTimer, ResolutionCanBeHeldAndNested) {
    // On Windows each object raises the timer resolution and puts it back; elsewhere they
    // do nothing. Either way they nest and go away cleanly.
    TimerResolution a;
    { TimerResolution b; }
}

// The ring between PortAudio's thread and the engine's: an overrun drops the oldest, an
// underrun gives silence for what is missing.
TEST(CaasMediaRing, DropsOldestWhenFullAndFillsSilenceWhenEmpty) {
    SampleRing ring(5);
    const int16_t a[] = {1, 2, 3, 4};
    ring.Write(a, 4);
    const int16_t b[] = {5, 6, 7};
    ring.Write(b, 3);  // 1 and 2 go
    EXPECT_EQ(ring.dropped(), 2u);
    int16_t out[7];
    // The return value counts only real samples; the two places beyond them are filled with zeros.
    EXPECT_EQ(ring.Read(out, 7), 5u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 7), (std::vector<int16_t>{3, 4, 5, 6, 7, 0, 0}));
    const int16_t c[] = {10, 11, 12, 13, 14, 15, 16, 17};
    ring.Write(c, 8);  // more than it holds at once: the newest five
    // The count runs over the life of the ring: 2 from before and 3 now (10, 11 and 12), as the
    // ring was empty and holds 5.
    EXPECT_EQ(ring.dropped(), 5u);
    EXPECT_EQ(ring.Read(out, 3), 3u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 3), (std::vector<int16_t>{13, 14, 15}));
    EXPECT_EQ(ring.Read(out, 3), 2u);
    // The last place held 15 from the read before, so the 0 shows that the missing part is
    // overwritten and no old sound is repeated.
    EXPECT_EQ(std::vector<int16_t>(out, out + 3), (std::vector<int16_t>{16, 17, 0}));
}

}  // namespace
