// The configuration file through CDCConfig::Load: the input is written to a file and
// loaded. Checked per input: a failed load changes nothing; a successful one is
// deterministic (loading the same file into a fresh object gives the same settings) and
// replaces the domain list as a whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "config/DCConfig.h"
#include "fuzz_support.h"

namespace {
std::string g_path;

bool Same(const DuRezoviz::CDCConfig& a, const DuRezoviz::CDCConfig& b) {
    return a.m_loginUrl == b.m_loginUrl && a.m_ncLoginInterval == b.m_ncLoginInterval &&
           a.m_businessPort == b.m_businessPort && a.m_ncHeartbeatInterval == b.m_ncHeartbeatInterval &&
           a.m_rcsLoginInterval == b.m_rcsLoginInterval && a.m_ncTcpConnectInterval == b.m_ncTcpConnectInterval &&
           a.m_businessDomains == b.m_businessDomains;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::QuietLogger();
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_path = std::string(dir) + "/dc-config-fuzz-" + std::to_string(getpid()) + ".xml";
    std::atexit([] { std::remove(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    DuRezoviz::CDCConfig a;
    a.m_businessDomains = {"keep-me"};
    const DuRezoviz::CDCConfig before = a;
    const bool ok = a.Load(g_path);
    if (!ok) {
        if (!Same(a, before)) std::abort();
        return 0;
    }
    DuRezoviz::CDCConfig b;
    if (!b.Load(g_path) || !Same(a, b)) std::abort();
    return 0;
}
