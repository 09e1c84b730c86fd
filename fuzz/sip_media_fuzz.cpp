// What a far party sends a SIP call, through the engine's own code (libre's parsers are
// fuzzed by their project): the SDP through SdpCheck (and its bytes as a caller's number
// through CheckCaller), then RTP packets from four sources (the SDP's address, two others,
// none) through the receive path: the source guard, G.711, the jitter buffer.
//
// Input: two bytes (big-endian) give the SDP's length, the SDP follows; then records of
// [op][length][bytes]: op bits 0-1 the source, bits 2-3 what happens (0 a packet, 1 the
// call is up, 2 a 20 ms frame played, 3 a new SDP naming the source), bits 4-7 the time
// that passes before it, in 250 ms steps (the guard's trial is 2 s).
//
// Checked: a verdict is usable with a port, a codec of ours, an address we can send to,
// or not usable with a reason; a caller's number is "anonymous" or dialable and bounded;
// the guard counts every packet once, hears before the answer only the SDP's address and,
// once latched for good, only the latched one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "caas/sip/CallerNumber.h"
#include "caas/sip/RtpReceiver.h"
#include "caas/sip/SdpCheck.h"

using namespace caas::media;

namespace {

void CheckVerdict(const SdpAudio& a) {
    if (!a.usable) {
        if (a.reason.empty()) std::abort();
        return;
    }
    if (!a.reason.empty() || a.port == 0) std::abort();
    if (a.codec != Codec::Pcmu && a.codec != Codec::Pcma) std::abort();
    if (a.telephoneEventPt != -1 && (a.telephoneEventPt < 96 || a.telephoneEventPt > 127)) std::abort();
    if ((a.ip >> 28) == 0xE || a.ip == 0xFFFFFFFFu) std::abort();  // multicast, broadcast
}

void CheckNumber(const CallerCheck& c) {
    if (c.number == kAnonymousCaller) return;
    if (c.replaced || c.number.empty()) std::abort();
    size_t digits = 0;
    for (size_t i = 0; i < c.number.size(); ++i) {
        const char ch = c.number[i];
        if (ch == '+' && i == 0) continue;
        if (!((ch >= '0' && ch <= '9') || ch == '*' || ch == '#')) std::abort();
        ++digits;
    }
    if (digits == 0 || digits > kMaxCallerDigits) std::abort();
}

// An RTP packet as libre reads it (RFC 3550: version 2, CSRCs, an extension, padding).
bool ParseRtp(const uint8_t* p, size_t n, RtpHeader& h, const uint8_t*& payload, size_t& len) {
    if (n < 12 || (p[0] >> 6) != 2) return false;
    const size_t cc = p[0] & 0x0F;
    size_t at = 12 + 4 * cc;
    if (at > n) return false;
    if (p[0] & 0x10) {
        if (at + 4 > n) return false;
        at += 4 + 4 * ((size_t(p[at + 2]) << 8) | p[at + 3]);
        if (at > n) return false;
    }
    size_t end = n;
    if (p[0] & 0x20) {
        const size_t pad = p[n - 1];
        if (pad == 0 || pad > end - at) return false;
        end -= pad;
    }
    h.pt = p[1] & 0x7F;
    h.seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    h.ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    h.ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    payload = p + at;
    len = end - at;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t sdpLen = (size_t(data[0]) << 8) | data[1];
    if (sdpLen > size - 2) sdpLen = size - 2;
    const char* sdp = reinterpret_cast<const char*>(data + 2);
    const SdpAudio audio = CheckSdp(sdp, sdpLen);
    CheckVerdict(audio);
    CheckNumber(CheckCaller(std::string(sdp, sdpLen)));

    const RtpSource sources[4] = {
        {audio.usable && audio.ip ? audio.ip : 0x0A000001u, audio.usable ? audio.port : uint16_t(4000)},
        {0xCB007105u, 5000},
        {0x7F000003u, 6000},
        {},
    };
    RtpReceiver rx;
    rx.SetCodec(audio.codec);
    rx.Guard().SetPeer(sources[0], 0);
    rx.SetPlaying(true);
    RtpSource peer = sources[0];
    bool up = false;
    uint64_t now = 0, fed = 0;
    for (size_t at = 2 + sdpLen; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        const uint8_t* body = data + at;
        at += len;
        now += 250u * (op >> 4);
        const RtpSource from = sources[op & 3];
        switch ((op >> 2) & 3) {
        case 0: {
            RtpHeader h;
            const uint8_t* payload = nullptr;
            size_t n = 0;
            if (!ParseRtp(body, len, h, payload, n)) break;
            const bool final = rx.Guard().Final();
            const RtpSource latched = rx.Guard().Latched();
            const bool heard = rx.Receive(from, h, payload, n, now);
            ++fed;
            if (heard && !up && from != peer) std::abort();
            if (heard && final && from != latched) std::abort();
            break;
        }
        case 1:
            rx.Guard().Up(now);
            up = true;
            break;
        case 2: {
            int16_t frame[kFrame];
            rx.Get(frame);
            break;
        }
        case 3:
            rx.Guard().SetPeer(from, now);
            if (from.IsSet()) peer = from;
            break;
        }
    }
    const RtpSourceGuard::Stats& s = rx.GuardStats();
    if (s.admitted + s.dropped != fed) std::abort();
    return 0;
}
