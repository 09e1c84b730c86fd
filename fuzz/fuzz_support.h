#pragma once
// Shared pieces of the libFuzzer targets: a logger that writes no file but lets the target
// see every line (so a target can check what would have been logged), and a voice line
// that records what the dial module asked of it.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

#include "durezoviz/Logger.h"
#include "contracts/VoiceLine.h"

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

class RecordingVoiceLine : public IVoiceLine {
public:
    void Login(const std::string& account, const std::string& password, const std::string& display) override {
        calls.push_back("Login " + account + "|" + password + "|" + display);
    }
    void Logout() override { calls.push_back("Logout"); }
    void Callout(const std::string& caller, const std::string& callee, double price, double money) override {
        calls.push_back("Callout " + caller + "|" + callee + "|" + Num(price) + "|" + Num(money));
    }
    void SendDtmf(const std::string& sessionId, const std::string& number) override {
        calls.push_back("SendDtmf " + sessionId + "|" + number);
    }
    void CallInAccept(const std::string& caller, double price, double money) override {
        calls.push_back("CallInAccept " + caller + "|" + Num(price) + "|" + Num(money));
    }
    void CallOff(const std::string& number) override { calls.push_back("CallOff " + number); }
    LineState GetLineState() override { return lineState; }
    std::string GetPeerNumber() override { return "13900000009"; }
    std::string GetDisplay() override { return "02100000001"; }

    static std::string Num(double v) {
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", v);
        return b;
    }

    LineState lineState = LineState::LINE_IDLE;
    std::vector<std::string> calls;
};

}  // namespace fuzzsupport
