#pragma once
// Shared piece of the libFuzzer targets: a logger that writes no file but lets the target
// see every line (so a target can check what would have been logged). The dial session's
// fake ports are in dial_fakes.h.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "durezoviz/Logger.h"

namespace fuzzsupport {

// Every log line of the current input. The targets are single-threaded, so no lock.
inline std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Points the logger at a file that cannot be opened, so lines go to observers only (no
// disk traffic per execution), and records them.
inline void QuietLogger() {
    static bool done = false;
    if (done) return;
    done = true;
    char path[] = "/tmp/dc-fuzz-logger-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        const char cfg[] = "file = /nonexistent-dc-fuzz/x.log\nlevel = info\n";
        if (write(fd, cfg, sizeof cfg - 1) < 0) {}
        close(fd);
        DuRezoviz::CQvLogger::configLogger(path);
        std::remove(path);
    }
    DuRezoviz::CQvLogger::addObserver(
        [](DuRezoviz::CQvLogger::Level, const std::string& text) { Lines().push_back(text); });
}

// True when some logged line contains needle.
inline bool Logged(const std::string& needle) {
    if (needle.empty()) return false;
    for (const std::string& l : Lines())
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace fuzzsupport
