// Protocol figures:
//  - assembler decode of a received stream of heartbeat-sized (104-byte) and 4 KiB
//    packets, fed in the 64 KiB chunks the TCP client reads, as a ratio to memcpy of the
//    same bytes in the same chunks, measured in the same run (goal <= 5x);
//  - build + encode rate of a session_start request with the writer arena the dial module
//    lends (8 KiB buffer, cleared after each build).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/DialPacketAssembler.h"
#include "protocol/DialPackets.h"
#include "protocol/PacketFormat.h"

namespace {

constexpr size_t kStreamBytes = 4 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;

// A stream of whole packets of the given wire size, about kStreamBytes long.
std::string MakeStream(size_t wireSize) {
    const size_t bodyLen = wireSize - DialWire::kHeaderSize;
    std::string packet(DialWire::kHeaderSize, '\0');
    uint8_t* h = reinterpret_cast<uint8_t*>(&packet[0]);
    DialWire::PutU32(h + DialWire::kHeaderLenOffset, DialWire::kHeaderLenValue);
    h[DialWire::kVersionOffset] = DialWire::kVersionValue;
    std::memcpy(h + DialWire::kLoginUuidOffset, "0f8fad5b-d9cb-469f-a165-70867728950e", 36);
    std::memcpy(h + DialWire::kPacketIdOffset, "7c9e6679-7425-40de-944b-e07fc1f90ae7", 36);
    DialWire::PutU16(h + DialWire::kDirectionOffset, DialWire::kDirectionResponse);
    DialWire::PutU16(h + DialWire::kBodyKindOffset, DialWire::kBodyKindObject);
    h[DialWire::kStatusOffset] = 'o';
    h[DialWire::kStatusOffset + 1] = 'k';
    DialWire::PutU32(h + DialWire::kBodyLenOffset, static_cast<uint32_t>(bodyLen));
    std::string body = bodyLen >= 14 ? "{\"cmd\":\"tget\"}" : "";
    body.resize(bodyLen, ' ');
    packet += body;
    std::string stream;
    while (stream.size() + packet.size() <= kStreamBytes) stream += packet;
    return stream;
}

// Looks at every packet; keeps none (the assembler's own cost), or keeps each one for a
// moment as the dial module does when it queues a packet as a task.
class CountingListener : public IQvDialPacketListener {
public:
    explicit CountingListener(bool keep) : m_keep(keep) {}
    int OnPacket(int, int, CQvDialPacketBase* p) override {
        ++packets;
        bytes += p->GetBody().size();
        if (m_keep) {
            m_kept.push_back(DialPacketPtr(p));
            if (m_kept.size() == 64) m_kept.clear();
        }
        return 0;
    }
    size_t packets = 0;
    size_t bytes = 0;

private:
    bool m_keep;
    std::vector<DialPacketPtr> m_kept;
};

std::map<size_t, double> g_decodeNs, g_keptNs, g_memcpyNs;

void Decode(benchmark::State& state, bool keep) {
    const size_t wire = static_cast<size_t>(state.range(0));
    const std::string stream = MakeStream(wire);
    CountingListener listener(keep);
    CDialPacketAssembler assembler(1, &listener);
    for (auto _ : state) {
        for (size_t off = 0; off < stream.size(); off += kChunk) {
            const size_t n = std::min(kChunk, stream.size() - off);
            assembler.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + off, static_cast<uint32_t>(n));
        }
    }
    benchmark::DoNotOptimize(listener.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["packets"] = static_cast<double>(stream.size() / wire);
}

void BM_AssemblerDecode(benchmark::State& state) { Decode(state, false); }
void BM_AssemblerDecodeKept(benchmark::State& state) { Decode(state, true); }

void BM_Memcpy(benchmark::State& state) {
    const size_t wire = static_cast<size_t>(state.range(0));
    const std::string stream = MakeStream(wire);
    std::vector<char> dest(stream.size());
    for (auto _ : state) {
        for (size_t off = 0; off < stream.size(); off += kChunk) {
            const size_t n = std::min(kChunk, stream.size() - off);
            std::memcpy(dest.data() + off, stream.data() + off, n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_SessionStartBuildEncode(benchmark::State& state) {
    alignas(16) static char arenaBuffer[8192];
    JsonAllocator arena(arenaBuffer, sizeof(arenaBuffer));
    for (auto _ : state) {
        DialPacketPtr p(new CQvDialPacketSessionStartReq("0f8fad5b-d9cb-469f-a165-70867728950e", "600001", "10086",
                                                         "16fd2706-8baf-433b-82eb-8c7fada847da", "13800000000",
                                                         "02512345678", "out", "1700000000"));
        p->Build(&arena);
        arena.Clear();
        benchmark::DoNotOptimize(p->GetWireData());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Keeps the per-run mean time of each case for the ratio printed at the end.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos || r.iterations == 0) continue;
            const size_t wire = std::stoul(name.substr(slash + 1));
            // CPU time: these machines are shared, and wall time counts other people's work.
            const double ns = r.GetAdjustedCPUTime();
            if (name.rfind("BM_AssemblerDecodeKept/", 0) == 0) g_keptNs[wire] = ns;
            else if (name.rfind("BM_AssemblerDecode/", 0) == 0) g_decodeNs[wire] = ns;
            if (name.rfind("BM_Memcpy", 0) == 0) g_memcpyNs[wire] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(104)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssemblerDecode)->Arg(104)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssemblerDecodeKept)->Arg(104)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionStartBuildEncode);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (size_t wire : {size_t(104), size_t(4096)}) {
        if (!g_decodeNs.count(wire) || !g_memcpyNs.count(wire) || g_memcpyNs[wire] <= 0) continue;
        const double ratio = g_decodeNs[wire] / g_memcpyNs[wire];
        std::printf("assembler decode / memcpy, %zu-byte packets: %.2fx (goal <= 5x) %s\n", wire, ratio,
                    ratio <= 5.0 ? "ok" : "ABOVE GOAL");
        if (g_keptNs.count(wire))
            std::printf("  with every packet kept by the listener (new object each): %.2fx\n",
                        g_keptNs[wire] / g_memcpyNs[wire]);
    }
    benchmark::Shutdown();
    return 0;
}
