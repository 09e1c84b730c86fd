#include "caas/HwConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace caas {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Whole decimal integer in [lo, hi].
bool parseInt(const std::string& v, int lo, int hi, int& out) {
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
    out = static_cast<int>(n);
    return true;
}

// Seconds with optional decimals, 0.01 .. 3600, as milliseconds.
bool parseSeconds(const std::string& v, int& outMs) {
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(d >= 0.01 && d <= 3600.0)) return false;
    outMs = static_cast<int>(d * 1000.0 + 0.5);
    return true;
}

}  // namespace

HwConfig HwConfig::Parse(const std::string& text) {
    HwConfig c;
    bool havePort = false;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        c.usable = false;
        c.error = "voice.conf line " + std::to_string(lineNo) + ": " + why;
        return c;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (key == "engine") {
            if (value != "switch") return fail("unknown engine \"" + value + "\"");
            c.engine = value;
        } else if (key == "switch_host") {
            if (value.empty() || value.find_first_of(" \t") != std::string::npos)
                return fail("switch_host must be one host name or address");
            c.switchHost = value;
        } else if (key == "switch_port") {
            if (!parseInt(value, 1, 65535, c.switchPort)) return fail("switch_port must be 1..65535");
            havePort = true;
        } else if (key == "connect_timeout") {
            if (!parseSeconds(value, c.connectTimeoutMs)) return fail("bad connect_timeout");
        } else if (key == "register_timeout") {
            if (!parseSeconds(value, c.registerTimeoutMs)) return fail("bad register_timeout");
        } else if (key == "reconnect_interval") {
            if (!parseSeconds(value, c.reconnectIntervalMs)) return fail("bad reconnect_interval");
        } else if (key == "keepalive_interval") {
            if (value == "0")
                c.keepAliveIntervalMs = 0;
            else if (!parseSeconds(value, c.keepAliveIntervalMs))
                return fail("bad keepalive_interval");
        } else if (key == "unregister_timeout") {
            if (!parseSeconds(value, c.unregisterTimeoutMs)) return fail("bad unregister_timeout");
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    if (!havePort) {
        c.error = "voice.conf names no switch_port";
        return c;
    }
    c.usable = true;
    return c;
}

HwConfig HwConfig::Load(const std::string& dir) {
    std::string path = JoinPath(dir, "voice.conf");
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        HwConfig c;
        c.error = "cannot read " + path;
        return c;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    if (text.size() > 64 * 1024) {
        HwConfig c;
        c.error = path + " is too large";
        return c;
    }
    return Parse(text);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (isSep(dir.back())) return dir + name;
#ifdef _WIN32
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

std::string ParentDir(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && isSep(p.back())) p.pop_back();
    size_t cut = p.find_last_of("/\\");
    if (cut == std::string::npos) return "";
    return p.substr(0, cut + 1);
}

bool IsAbsolutePath(const std::string& path) {
    if (!path.empty() && isSep(path[0])) return true;
    return path.size() >= 3 && path[1] == ':' && isSep(path[2]);
}

}  // namespace caas
