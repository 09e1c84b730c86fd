/*
 * Reads an SDP body in two stages. The first walks the lines and gathers what the session part and
 * the first media stream say, without judging it; the second checks stream type, profile, port,
 * address and codec in that order, and the first failure gives the reason and ends the check. The
 * address and port are filled in only on success, while secure and the crypto lines may be set in
 * a refused result too. The gathered words are views into the body, which must stay in place
 * during the call; what is returned is copied.
 */
#include "caas/sip/SdpCheck.h"

#include <string_view>
#include <vector>

namespace caas::media {

namespace {

using sv = std::string_view;

// The words of a line, split at spaces (and tabs, which some senders use).
std::vector<sv> Words(sv s) {
    std::vector<sv> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// A decimal number of at most `digits` digits; -1 when it is not one.
long Number(sv s, size_t digits) {
    // The limit on digits (3 or 5 here) also keeps v far from overflowing.
    if (s.empty() || s.size() > digits) return -1;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool DottedQuad(sv s, uint32_t& ip) {
    uint32_t v = 0;
    int parts = 0;
    size_t i = 0;
    for (;;) {
        size_t j = s.find('.', i);
        if (j == sv::npos) j = s.size();
        long part = Number(s.substr(i, j - i), 3);
        // An empty part reads as -1, so "1..2.3" and a trailing dot are refused here; too few
        // parts are caught after the loop.
        if (part < 0 || part > 255 || ++parts > 4) return false;
        v = (v << 8) | static_cast<uint32_t>(part);
        if (j == s.size()) break;
        i = j + 1;
    }
    if (parts != 4) return false;
    ip = v;
    return true;
}

// Only a is lowered, so b must be given in lower case.
bool EqualsNoCase(sv a, sv b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char ch = a[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != b[i]) return false;
    }
    return true;
}

// The outcome of one c= line. A problem is noted here and not acted on at once, because a bad
// session address does not matter when the stream has a c= line of its own.
struct Conn {
    bool present = false;
    std::string problem;  // empty: an address we can use
    uint32_t ip = 0;
};

// "IN IP4 <address>[/ttl[/n]]" (RFC 4566 c=).
Conn ReadConn(sv value) {
    Conn c;
    c.present = true;
    std::vector<sv> w = Words(value);
    if (w.size() != 3 || w[0] != "IN") {
        c.problem = "a connection line that cannot be read";
        return c;
    }
    if (w[1] == "IP6") {
        c.problem = "an IPv6 connection address (this phone has IPv4 only)";
        return c;
    }
    if (w[1] != "IP4") {
        c.problem = "a connection address of an unknown kind";
        return c;
    }
    sv addr = w[2];
    if (addr.find('/') != sv::npos) {  // a TTL: only multicast groups have one
        c.problem = "a multicast connection address";
        return c;
    }
    uint32_t ip = 0;
    if (!DottedQuad(addr, ip)) {
        c.problem = "a connection address that is a name, not an IPv4 address";
        return c;
    }
    if ((ip >> 28) == 0xE) {
        c.problem = "a multicast connection address";
        return c;
    }
    if (ip == 0xFFFFFFFFu) {
        c.problem = "the broadcast address as connection address";
        return c;
    }
    c.ip = ip;
    return c;
}

}  // namespace

SdpAudio CheckSdp(const char* body, size_t n, bool srtp) {
    SdpAudio out;
    sv text = body ? sv(body, n) : sv();
    Conn session, media;
    int lines = 0;  // m= lines seen
    std::vector<sv> formats;
    sv mediaName, proto;
    long port = -1;
    std::vector<std::pair<long, sv>> rtpmaps;  // of the first stream: payload type, encoding
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line break is still read.
        if (end == sv::npos) end = text.size();
        sv line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Anything not of the form "x=" is skipped and does not spoil the rest of the body.
        if (line.size() < 2 || line[1] != '=') continue;
        const char type = line[0];
        const sv value = line.substr(2);
        if (type == 'm') {
            // Stopping here keeps the c=, rtpmap and crypto lines of later streams from being
            // taken for the first one's.
            if (++lines > 1) break;  // only the first stream is ours
            std::vector<sv> w = Words(value);
            // A shorter m= line leaves mediaName empty, which is reported below as no media
            // stream.
            if (w.size() >= 3) {
                mediaName = w[0];
                sv p = w[1];
                size_t slash = p.find('/');  // <port>/<number of ports>
                // "49170/2" gives 49170. Text that is no number gives -1, and five digits may
                // still exceed 65535; both are refused below.
                port = Number(slash == sv::npos ? p : p.substr(0, slash), 5);
                proto = w[2];
                formats.assign(w.begin() + 3, w.end());
            }
        } else if (type == 'c') {
            (lines == 0 ? session : media) = ReadConn(value);
        } else if (type == 'a' && lines == 1 && value.substr(0, 7) == "rtpmap:") {
            // "101 telephone-event/8000" is kept as 101 with "telephone-event/8000"; a line
            // without a blank after the number is passed over.
            sv rest = value.substr(7);
            size_t sp = rest.find_first_of(" \t");
            if (sp == sv::npos) continue;
            long pt = Number(rest.substr(0, sp), 3);
            std::vector<sv> w = Words(rest.substr(sp));
            if (pt >= 0 && !w.empty()) rtpmaps.emplace_back(pt, w[0]);
        } else if (type == 'a' && lines == 1 && value.substr(0, 7) == "crypto:") {
            out.crypto.emplace_back(value.substr(7));
        }
    }
    if (lines == 0 || mediaName.empty()) {
        out.reason = "no media stream";
        return out;
    }
    if (mediaName != "audio") {
        out.reason = "the first stream is not audio";
        return out;
    }
    out.secure = proto == "RTP/SAVP";
    if (proto != "RTP/AVP" && !(srtp && out.secure)) {
        out.reason = srtp ? "the audio stream is neither RTP/AVP nor RTP/SAVP"
                          : "the audio stream is not plain RTP (RTP/AVP)";
        return out;
    }
    if (port <= 0 || port > 65535) {
        out.reason = port == 0 ? "the audio stream is refused (port 0)" : "the audio stream has no valid port";
        return out;
    }
    // The stream's own line wins even when it has a problem: there is no falling back to a good
    // session address.
    const Conn& conn = media.present ? media : session;
    if (!conn.present) {
        out.reason = "no connection address";
        return out;
    }
    if (!conn.problem.empty()) {
        out.reason = conn.problem;
        return out;
    }
    bool haveCodec = false;
    for (sv f : formats) {
        long pt = Number(f, 3);
        if (pt == 0 || pt == 8) {
            out.codec = pt == 0 ? Codec::Pcmu : Codec::Pcma;
            haveCodec = true;
            break;
        }
    }
    if (!haveCodec) {
        out.reason = "no codec we have (PCMU 0, PCMA 8)";
        return out;
    }
    // With several matches the order of the rtpmap lines decides, not that of the m= line. Finding
    // none leaves -1 and the audio still usable.
    for (const auto& [pt, encoding] : rtpmaps) {
        if (pt < 96 || pt > 127) continue;
        bool listed = false;
        // An rtpmap counts only if the m= line lists its payload type.
        for (sv f : formats) listed = listed || Number(f, 3) == pt;
        // <name>/<clock rate>[/<channels>]: our events are at 8 kHz.
        const size_t slash = encoding.find('/');
        if (!listed || slash == sv::npos) continue;
        sv rate = encoding.substr(slash + 1);
        // Cuts off a channel count, so "8000/1" compares as "8000"; without a slash the whole text
        // stays.
        rate = rate.substr(0, rate.find('/'));
        const bool same = EqualsNoCase(encoding.substr(0, slash), "telephone-event") && rate == "8000";
        if (same) {
            out.telephoneEventPt = static_cast<int>(pt);
            break;
        }
    }
    out.ip = conn.ip;
    out.port = static_cast<uint16_t>(port);
    out.usable = true;
    return out;
}

}  // namespace caas::media
