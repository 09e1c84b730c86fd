// Figures of the SIP media side (sip/Media.h):
//   memory   resident set of this process (which links the SDK layer and PortAudio) idle,
//            while a device-mode call has PortAudio started (on a machine without a sound
//            card: started, no device, silence), and after that call: PortAudio must cost
//            nothing until a call asks for the sound card, and give it back after.
//   speed    G.711 encode and decode of a 20 ms frame, one tick of the jitter buffer
//            (the packets of 20 or 30 ms that arrived in it, some lost, and a Get), 20 ms
//            of loss concealment and a tick of the sound card's drift-corrected ring, each
//            beside a memcpy of the same frame as the reference.
#include <benchmark/benchmark.h>

#include <cmath>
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

// One 20 ms tick of the receive path: the packets that arrived in it (Arg 0: their length
// in ms) and one Get. Arg 1: every n-th packet lost (0: none), so that concealment runs.
void BM_JitterTick(benchmark::State& state) {
    JitterBuffer jb;
    const int ptime = static_cast<int>(state.range(0));
    const int lossEvery = static_cast<int>(state.range(1));
    const size_t n = static_cast<size_t>(ptime) * 8;
    std::vector<int16_t> in(n), out(kFrame);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<int16_t>(6000 * std::sin(static_cast<double>(i) * 0.3));
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint64_t ms = 0, nextPacket = 0;
    for (auto _ : state) {
        while (nextPacket <= ms) {
            if (!lossEvery || seq % lossEvery != 0) jb.Put(1, seq, ts, in.data(), n, nextPacket);
            ++seq;
            ts += static_cast<uint32_t>(n);
            nextPacket += static_cast<uint64_t>(ptime);
        }
        benchmark::DoNotOptimize(jb.Get(out.data()));
        ms += 20;
    }
}
BENCHMARK(BM_JitterTick)->Args({20, 0})->Args({30, 0})->Args({20, 20});

// 20 ms of concealment (the first frame of a loss: the pitch search, then the repetition).
void BM_PlcConceal(benchmark::State& state) {
    Plc plc;
    std::vector<int16_t> good(kFrame), out(kFrame);
    for (size_t i = 0; i < kFrame; ++i) good[i] = static_cast<int16_t>(6000 * std::sin(static_cast<double>(i) * 0.13));
    for (auto _ : state) {
        plc.Good(good.data(), kFrame);
        plc.Conceal(out.data(), kFrame);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PlcConceal);

// One tick of the sound card's playout ring with its drift corrected (the card's side read
// at once, as if its clock were the tick's).
void BM_CardPlayout(benchmark::State& state) {
    CardPlayout ring(10 * kFrame);
    std::vector<int16_t> frame(kFrame, 100), card(kFrame);
    for (auto _ : state) {
        ring.Put(frame.data());
        ring.ToCard(card.data(), kFrame);
        benchmark::DoNotOptimize(card.data());
    }
}
BENCHMARK(BM_CardPlayout);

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
