// Figures of the SIP media side (sip/Media.h):
//   memory   resident set of this process (which links the SDK layer and PortAudio) idle,
//            while a device-mode call has PortAudio started (on a machine without a sound
//            card: started, no device, silence), and after that call: PortAudio must cost
//            nothing until a call asks for the sound card, and give it back after.
//   speed    G.711 encode and decode of a 20 ms frame, and one tick of the jitter buffer
//            (Put + Get), each beside a memcpy of the same frame as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "caas/SdkLog.h"
#include "caas/sip/Media.h"

using namespace caas::media;

namespace {

long statusKib(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t k = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, k) == 0) v = std::strtol(line + k, nullptr, 10);
    std::fclose(f);
    return v;
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<int16_t> a(kFrame, 1), b(kFrame);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kFrame * sizeof(int16_t));
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy);

void BM_Encode(benchmark::State& state) {
    std::vector<int16_t> in(kFrame);
    for (size_t i = 0; i < kFrame; ++i) in[i] = static_cast<int16_t>(i * 397);
    std::vector<uint8_t> out(kFrame);
    Codec c = state.range(0) ? Codec::Pcma : Codec::Pcmu;
    for (auto _ : state) {
        Encode(c, in.data(), kFrame, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state) {
    std::vector<uint8_t> in(kFrame);
    for (size_t i = 0; i < kFrame; ++i) in[i] = static_cast<uint8_t>(i * 7);
    std::vector<int16_t> out(kFrame);
    Codec c = state.range(0) ? Codec::Pcma : Codec::Pcmu;
    for (auto _ : state) {
        Decode(c, in.data(), kFrame, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

void BM_JitterTick(benchmark::State& state) {
    JitterBuffer jb(3);
    std::vector<int16_t> in(kFrame, 5), out(kFrame);
    uint16_t seq = 0;
    for (auto _ : state) {
        jb.Put(1, seq, seq * 160u, in.data(), kFrame);
        ++seq;
        benchmark::DoNotOptimize(jb.Get(out.data()));
    }
}
BENCHMARK(BM_JitterTick);

}  // namespace

int main(int argc, char** argv) {
    long idle = statusKib("VmRSS:");
    long during = -1, after = -1;
    {
        caas::SdkLog log;  // not opened: lines dropped
        AudioConfig cfg;
        cfg.mode = "device";
        auto ep = OpenAudio(cfg, log);
        int16_t f[kFrame];
        ep->Capture(f);
        during = statusKib("VmRSS:");
    }
    after = statusKib("VmRSS:");
    std::printf("media resident memory, idle (PortAudio linked, not started)  %.2f MB\n", idle / 1024.0);
    std::printf("media resident memory, device call (PortAudio started)       %.2f MB\n", during / 1024.0);
    std::printf("media resident memory, after the call                        %.2f MB\n", after / 1024.0);
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
