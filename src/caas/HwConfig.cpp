/*
 * Turns the text of voice.conf into an HwConfig. Load reads the file, hands the text to Parse,
 * then makes relative file names absolute to the configuration folder and tries the CA file. Parse
 * goes line by line, checks each value as it stores it and gives up at the first bad line, leaving
 * the reason in error. Defaults that depend on the engine or transport wait until the last line is
 * read, because keys may come in any order. Callers must look at usable before relying on the
 * other fields.
 */
#include "caas/HwConfig.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "framework/FilePath.h"

namespace caas {

namespace {

// Text of nothing but blanks gives "". The \r in the set matters: getline cuts at \n alone, so a
// file with Windows line ends would otherwise leave a \r on every value.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Whole decimal integer in [lo, hi].
bool parseInt(const std::string& v, int lo, int hi, int& out) {
    // Needed because strtol reads "" as 0 with end on the terminator, which would pass the checks
    // below.
    if (v.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old error would be
    // taken for this one.
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    // end must have reached the terminator, so "80x" fails. The range is checked on the long,
    // before the cast could cut it; out keeps its old value on failure.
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
    // Written as a negated range so that "nan", which strtod accepts, fails too. "0" is below the
    // range: keys where 0 means off test for it before calling this.
    if (errno != 0 || *end != '\0' || !(d >= 0.01 && d <= 3600.0)) return false;
    // Adding 0.5 rounds to the nearest millisecond: 0.0126 s gives 12.6, then 13.1, stored as 13.
    // The largest result, 3600000, fits an int.
    outMs = static_cast<int>(d * 1000.0 + 0.5);
    return true;
}

// A host name or IPv4 address: letters, digits, '-', '.'; nothing that could change the
// meaning of the SIP URI it is written into.
bool isHostName(const std::string& v) {
    if (v.empty() || v.size() > 253) return false;
    for (char ch : v)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.') return false;
    return true;
}

// Takes exactly four decimal parts of 0..255, each one to three digits long.
bool isIpv4(const std::string& v) {
    int parts = 0;
    size_t i = 0;
    // The <= lets a trailing dot show up as an empty part: in "1.2.3." i reaches 6, the length,
    // and the empty part there is refused. An empty string fails the same way.
    while (i <= v.size()) {
        size_t dot = v.find('.', i);
        if (dot == std::string::npos) dot = v.size();
        int n = 0;
        std::string part = v.substr(i, dot - i);
        // The digits test comes before parseInt because strtol would also take a sign or leading
        // blanks, as in "+1".
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            !parseInt(part, 0, 255, n))
            return false;
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

}  // namespace

HwConfig HwConfig::Parse(const std::string& text) {
    HwConfig c;
    bool havePort = false;
    bool haveKeepAlive = false;
    bool haveRegistrarPort = false;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Returns a copy of c as filled so far, so fields from earlier lines remain set in an unusable
    // result. lineNo is captured by reference and names the line being read.
    auto fail = [&](const std::string& why) {
        c.usable = false;
        c.error = "voice.conf line " + std::to_string(lineNo) + ": " + why;
        return c;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        // Comments are recognised at the start of a line only; a # after a value belongs to the
        // value.
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // The first = splits the line, so a value may hold more of them: "play_file = a=b.wav"
        // names a=b.wav.
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (key == "engine") {
            if (value != "sip" && value != "switch") {
                return fail("unknown engine \"" + value + "\"");
            }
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
        } else if (key == "register_retry_max") {
            if (!parseSeconds(value, c.registerRetryMaxMs)) return fail("bad register_retry_max");
        } else if (key == "keepalive_interval") {
            // Noted for 0 as well, or the engine's default after the loop would replace the wish
            // for no keep-alive.
            haveKeepAlive = true;
            if (value == "0")
                c.keepAliveIntervalMs = 0;
            else if (!parseSeconds(value, c.keepAliveIntervalMs))
                return fail("bad keepalive_interval");
        } else if (key == "unregister_timeout") {
            if (!parseSeconds(value, c.unregisterTimeoutMs)) return fail("bad unregister_timeout");
        } else if (key == "sip_registrar") {
            std::string host = value;
            // The last colon splits off the port: "pbx:5070" gives pbx and 5070. A further colon
            // stays in host, where isHostName refuses it, so IPv6 addresses are not accepted.
            size_t colon = value.rfind(':');
            if (colon != std::string::npos) {
                host = value.substr(0, colon);
                if (!parseInt(value.substr(colon + 1), 1, 65535, c.sipRegistrarPort))
                    return fail("sip_registrar port must be 1..65535");
                haveRegistrarPort = true;
            }
            if (!isHostName(host)) return fail("sip_registrar must be host[:port]");
            c.sipRegistrarHost = host;
        } else if (key == "sip_domain") {
            if (!isHostName(value)) return fail("sip_domain must be one host name");
            c.sipDomain = value;
        } else if (key == "sip_transport") {
            if (value != "udp" && value != "tcp" && value != "tls")
                return fail("sip_transport must be udp, tcp or tls");
            c.sipTransport = value;
        } else if (key == "tls_ca_file") {
            if (value.empty()) return fail("tls_ca_file names no file");
            c.tlsCaFile = value;
        } else if (key == "sip_bind") {
            if (value != "auto" && (!isIpv4(value) || value == "0.0.0.0"))
                return fail("sip_bind must be auto or one local IPv4 address");
            c.sipBind = value;
        } else if (key == "sip_port") {
            if (!parseInt(value, 0, 65535, c.sipPort)) return fail("sip_port must be 0..65535");
        } else if (key == "rtp_ports") {
            size_t dash = value.find('-');
            if (dash == std::string::npos) {
                // A single port sets both ends: "30000" gives 30000 to 30000. This form also
                // admits 0 and ports below 1024, which a range does not.
                if (!parseInt(value, 0, 65535, c.rtpPortMin)) return fail("rtp_ports must be a port or low-high");
                // "10000-10019" sets 10000 and 10019. Both halves are parsed before they are
                // compared, so the comparison sees the new values; "5000-4000" fails there, and
                // "-5000" fails on its empty first half.
                c.rtpPortMax = c.rtpPortMin;
            } else if (!parseInt(value.substr(0, dash), 1024, 65535, c.rtpPortMin) ||
                       !parseInt(value.substr(dash + 1), 1024, 65535, c.rtpPortMax) || c.rtpPortMin > c.rtpPortMax) {
                return fail("rtp_ports must be a port or low-high (1024..65535)");
            }
        } else if (key == "dtmf") {
            if (value != "rfc2833" && value != "info") return fail("dtmf must be rfc2833 or info");
            c.dtmfInfo = value == "info";
        } else if (key == "register_expires") {
            if (!parseInt(value, 60, 86400, c.registerExpiresS)) return fail("register_expires must be 60..86400");
        } else if (key == "rtp_timeout") {
            if (value == "0")
                c.rtpTimeoutMs = 0;
            else if (!parseSeconds(value, c.rtpTimeoutMs))
                return fail("bad rtp_timeout");
        } else if (key == "ring_timeout") {
            if (value == "0")
                c.ringTimeoutMs = 0;
            else if (!parseSeconds(value, c.ringTimeoutMs))
                return fail("bad ring_timeout");
        } else if (key == "srtp") {
            if (value != "off" && value != "optional" && value != "mandatory")
                return fail("srtp must be off, optional or mandatory");
            c.srtp = value == "off" ? SrtpMode::Off : value == "optional" ? SrtpMode::Optional : SrtpMode::Mandatory;
        } else if (key == "srtp_over_plain") {
            if (value != "yes" && value != "no") return fail("srtp_over_plain must be yes or no");
            c.srtpOverPlain = value == "yes";
        } else if (key == "accept_from") {
            if (value != "proxy" && value != "any") return fail("accept_from must be proxy or any");
            c.acceptFromAny = value == "any";
        } else if (key == "play_file") {
            if (value.empty()) return fail("play_file names no file");
            c.playFile = value;
        } else if (key == "audio") {
            if (value != "file" && value != "device" && value != "none")
                return fail("audio must be file, device or none");
            c.audio = value;
        } else if (key == "audio_in" || key == "audio_out") {
            // Both keys share this branch; key names itself in the message and selects the field.
            if (value.empty() || value.size() > 200) return fail(key + " must name a device (1..200 bytes)");
            (key == "audio_in" ? c.audioIn : c.audioOut) = value;
        } else if (key == "concealment") {
            if (value != "on" && value != "off") return fail("concealment must be on or off");
            c.concealment = value == "on";
        } else if (key == "record_dir") {
            if (value.empty()) return fail("record_dir names no folder");
            c.recordDir = value;
        } else {
            // A misspelt key makes the configuration unusable instead of being passed over with
            // its default in force.
            return fail("unknown key \"" + key + "\"");
        }
    }
    // Has to wait for the whole text, since the engine line may follow the others.
    if (!haveKeepAlive) c.keepAliveIntervalMs = c.engine == "sip" ? kSipKeepAliveMs : kSwitchKeepAliveMs;
    if (c.engine == "switch" && !havePort) {
        c.error = "voice.conf names no switch_port";
        return c;
    }
    if (c.engine == "sip") {
        if (c.sipRegistrarHost.empty()) {
            c.error = "voice.conf names no sip_registrar";
            return c;
        }
        // Comes after the registrar check, so the domain taken over is not empty.
        if (c.sipDomain.empty()) c.sipDomain = c.sipRegistrarHost;
        // 5061 is the standard port for SIP over TLS. A port written in sip_registrar wins, even
        // when it equals the default.
        if (!haveRegistrarPort && c.SipTls()) c.sipRegistrarPort = 5061;
    }
    c.usable = true;
    return c;
}

HwConfig HwConfig::Load(const std::string& dir) {
    std::string path = JoinPath(dir, "voice.conf");
    std::string text;
    if (!DuRezoviz::ReadWholeFile(path, text, 64 * 1024)) {
        HwConfig c;
        c.error = "cannot read " + path;
        return c;
    }
    // Exactly 65536 bytes still pass; a longer text is refused before Parse sees it.
    if (text.size() > 64 * 1024) {
        HwConfig c;
        c.error = path + " is too large";
        return c;
    }
    HwConfig c = Parse(text);
    // Set after Parse, which builds its result from the text alone and knows no folder.
    c.dir = dir;
    // These three steps resolve against the configuration folder, not the process's current one,
    // and must precede the CA check so that it opens the path the configuration hands out. An
    // empty name stays empty: joined, it would become the folder itself.
    if (!c.playFile.empty() && !IsAbsolutePath(c.playFile)) c.playFile = JoinPath(dir, c.playFile);
    if (!c.recordDir.empty() && !IsAbsolutePath(c.recordDir)) c.recordDir = JoinPath(dir, c.recordDir);
    if (!c.tlsCaFile.empty() && !IsAbsolutePath(c.tlsCaFile)) c.tlsCaFile = JoinPath(dir, c.tlsCaFile);
    // A CA file that is not there would leave the SIP engine without a trust to start with:
    // the configuration says so, as for any other bad line.
    if (c.usable && c.engine == "sip" && c.SipTls() && !c.tlsCaFile.empty()) {
        // Tests only that the file opens, not that it holds certificates. Asking for c.usable
        // first keeps an error from Parse from being overwritten.
        if (std::FILE* f = DuRezoviz::OpenFile(c.tlsCaFile, "rb")) {
            std::fclose(f);
        } else {
            c.usable = false;
            c.error = "tls_ca_file " + c.tlsCaFile + " cannot be read";
        }
    }
    return c;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    // Without this an empty dir would give "/name", a path at the root, instead of a relative one.
    if (dir.empty()) return name;
    if (isSep(dir.back())) return dir + name;
#ifdef _WIN32
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

// Trailing separators are dropped first, and the result keeps its own: "a/b/" gives "a/", "/x"
// gives "/", and a bare name gives "". JoinPath can take the result as it is.
std::string ParentDir(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && isSep(p.back())) p.pop_back();
    size_t cut = p.find_last_of("/\\");
    if (cut == std::string::npos) return "";
    return p.substr(0, cut + 1);
}

bool IsAbsolutePath(const std::string& path) {
    if (!path.empty() && isSep(path[0])) return true;
    // Drive form, as in "C:\x", tested on every platform. The length check comes first, so the
    // indexes stay inside the string.
    return path.size() >= 3 && path[1] == ':' && isSep(path[2]);
}

}  // namespace caas
