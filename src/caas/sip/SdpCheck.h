#pragma once
// What a far party's SDP (an offer or an answer) says about the call's audio, and whether
// this phone can use it, read from the body's text before libre takes it: libre reads an
// address it cannot parse as no address at all, and takes a multicast group, so a call with
// a description we cannot send to would go up silent. Pure; safe from any thread.
//
// The audio stream is the first media line (libre pairs the far party's media lines with
// ours in order, and our one stream is audio). Usable when:
// - it is "audio" over RTP/AVP on a port other than 0 (port 0: the stream is refused), or
//   over RTP/SAVP when the calls may use SRTP (srtp: its a=crypto lines are handed back,
//   whatever the profile, for SdesCrypto.h to choose from);
// - its connection address (the stream's own c= line, else the session's) is an IPv4
//   address in dotted form: not an IPv6 one (this phone has IPv4 only), not a host name
//   (we do not look names up on the call's path), not multicast or broadcast. 0.0.0.0 is
//   taken: it is the old way of putting a call on hold;
// - it lists PCMU (0) or PCMA (8). Static payload types are known by their number, with or
//   without an a=rtpmap line; a dynamic one does not make a codec of ours even if its
//   rtpmap names PCMU (our packets carry 0 and 8). The first of them in the far party's
//   order is the call's codec.
// telephone-event is dynamic: it is known only by an a=rtpmap line of the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "caas/sip/G711.h"

namespace caas::media {

struct SdpAudio {
    bool usable = false;
    std::string reason;  // why not, when not usable: plain text for the log
    uint32_t ip = 0;     // the connection address, host byte order (0: 0.0.0.0, a hold)
    uint16_t port = 0;
    Codec codec = Codec::Pcmu;
    int telephoneEventPt = -1;  // -1: none
    bool secure = false;              // RTP/SAVP
    std::vector<std::string> crypto;  // the stream's a=crypto values (after "crypto:")
};

SdpAudio CheckSdp(const char* body, size_t n, bool srtp = false);

}  // namespace caas::media
