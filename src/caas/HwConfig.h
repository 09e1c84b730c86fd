#pragma once
// The SDK's hardware configuration: "<hwconfig folder>/voice.conf", lines of
//     key = value
// Blank lines and lines starting with '#' or ';' are skipped; blanks around key and value
// are trimmed. Keys:
//     engine             = switch       the engine behind the CAAS_* functions: "switch" (the
//                                       voice switch client) or "sip" (a SIP softphone)
//     connect_timeout    = 3            seconds (decimals allowed) for the TCP connect
//     register_timeout   = 5            seconds for the switch or registrar to answer a registration
//     reconnect_interval = 2            seconds before the first re-registration after a lost link;
//                                       each further wait doubles, each drawn from 50-100 % of its value
//     register_retry_max = 30           seconds the waits between re-registrations grow to at most
//     unregister_timeout = 2            seconds to wait for the switch or registrar to confirm a logout
//     keepalive_interval = 30 | 25      seconds between keep-alives while registered (0: none); the
//                                       default is the engine's: 30 for the switch (a PING after so
//                                       much silence on its connection), 25 for sip (below the 30 s
//                                       that home routers commonly keep an idle UDP mapping). A
//                                       keep-alive unanswered within register_timeout (sip over tcp:
//                                       the 10 s pong time) is a lost link.
//   switch engine:
//     switch_host        = 127.0.0.1    the voice switch (IPv4 address or host name)
//     switch_port        = 5070         required, 1..65535
//   sip engine:
//     sip_registrar      = host[:port]  required: registrar and outbound proxy (port 5060 if left out,
//                                       5061 over tls)
//     sip_domain         = host         the domain of the account's address (default: the registrar's host)
//     sip_transport      = udp          udp, tcp or tls (TLS 1.2 or later; the registrar's certificate
//                                       chain must verify against tls_ca_file or the system's trusted
//                                       roots and the certificate must name sip_registrar's host; no
//                                       connection but ours to the registrar is taken)
//     tls_ca_file        = ca.pem       over tls: the PEM file of the certificates trusted instead of
//                                       the system's (default: the system's); one that cannot be read
//                                       makes the configuration unusable
//     sip_bind           = auto         "auto": SIP and media follow the local address toward the
//                                       registrar (the one the system sends from; the audio listens
//                                       on every address), watched for changes: on a change the SIP
//                                       port moves to the new address, the account registers again
//                                       at once and each connected call is offered anew (re-INVITE);
//                                       a call that cannot move ends. Or one local IPv4 address that
//                                       SIP and media use, and only it (never 0.0.0.0)
//     sip_port           = 0            local SIP port (0: any free one)
//     rtp_ports          = 0            local audio port, or "low-high" (0: any free one)
//     dtmf               = rfc2833      rfc2833 (RTP telephone events) or info (SIP INFO)
//     register_expires   = 600          seconds a registration lasts before it is refreshed (60..86400)
//     rtp_timeout        = 30           seconds (decimals allowed) a connected call may receive no RTP
//                                       before it ends (BYE, reported like a far end's BYE); not
//                                       counted while the far party holds the call (0: never)
//     ring_timeout       = 60           seconds (decimals allowed) an incoming call may ring unanswered
//                                       before it ends (480, reported like a caller who gave up; 0: never)
//     srtp               = off          the calls' media keys (SDES, a=crypto lines; AES_CM_128 with
//                                       HMAC-SHA1 80 or 32): "off" (plain RTP), "optional" (our offers
//                                       are RTP/AVP with crypto lines; a far party without them talks
//                                       plain RTP) or "mandatory" (RTP/SAVP offered; a plain offer is
//                                       refused 488, a plain answer ends the call; never plain RTP)
//     srtp_over_plain    = no           the keys travel in the SDP, readable on the way unless SIP runs
//                                       over TLS: with sip_transport other than tls, srtp stays off
//                                       (an Error in the log says so) unless this is "yes"
//     accept_from        = proxy        who may start a call or send any request outside a call:
//                                       "proxy" (the registrar's addresses only; others are refused
//                                       403 or ignored, and over tcp may not connect) or "any"
//     play_file          = hold.wav     what calls hear from us: a WAV file (default: silence)
//     record_dir         = rec          record every call into this folder as call-<date>-<time>-<id>.wav (default: none)
//     audio              = file         what a call hears and says: "file" (play_file, or silence),
//                                       "device" (the default sound card's microphone and speaker; a
//                                       call without one goes on with silence) or "none" (silence
//                                       out, nothing played); record_dir records in every mode
//     audio_in           =              device mode: the microphone, by its name as the SDK log's
//                                       "sound devices" line at the start lists it (any case; or a
//                                       part of it); default: the system's default input. A name that
//                                       matches no device is logged (Error, with the names there are)
//                                       and the default is used
//     audio_out          =              device mode: the speaker, the same way
//     concealment        = on           on: missing far-end audio is made up from what came before
//                                       (pitch repetition, fading); off: silence (for measurements)
//   play_file, record_dir and tls_ca_file are relative to the hwconfig folder unless absolute.
// An unknown key or a bad value makes the configuration unusable (error says which line);
// a missing file too, or a required key of the chosen engine left out. The SDK then still
// starts, and every login fails with reason CAAS_REASON_NOT_CONFIGURED.
#include <string>

namespace caas {

enum class SrtpMode { Off, Optional, Mandatory };

struct HwConfig {
    bool usable = false;
    std::string error;  // why not usable, for the SDK log

    std::string engine = "switch";
    std::string switchHost = "127.0.0.1";
    int switchPort = 0;
    int connectTimeoutMs = 3000;
    int registerTimeoutMs = 5000;
    int reconnectIntervalMs = 2000;
    int unregisterTimeoutMs = 2000;
    int registerRetryMaxMs = 30000;
    // 0: no keep-alive. Parse sets the engine's default when the file names none.
    int keepAliveIntervalMs = kSwitchKeepAliveMs;
    static constexpr int kSwitchKeepAliveMs = 30000;
    static constexpr int kSipKeepAliveMs = 25000;

    // The hwconfig folder the file was loaded from (Load); empty after Parse alone.
    std::string dir;

    // The sip engine.
    std::string sipRegistrarHost;
    int sipRegistrarPort = 5060;
    std::string sipDomain;  // defaults to sipRegistrarHost
    std::string sipTransport = "udp";  // "udp", "tcp" or "tls"
    std::string tlsCaFile;  // empty: the system's trusted roots
    // Not a key: the registrar's IPv4 address, set by the SIP engine when it starts over tls.
    // Requests go there while the certificate must name sipRegistrarHost; the stack's own
    // resolver would ask the DNS servers only, never the system's hosts file.
    std::string sipRegistrarAddress;
    std::string sipBind = "auto";  // "auto" or an IPv4 address
    int sipPort = 0;  // 0: any
    int rtpPortMin = 0, rtpPortMax = 0;  // 0: any
    bool dtmfInfo = false;  // false: RFC 2833 telephone events
    int registerExpiresS = 600;
    int rtpTimeoutMs = 30000;  // 0: calls never end for want of RTP
    int ringTimeoutMs = 60000;  // 0: an incoming call rings until it is answered or given up
    SrtpMode srtp = SrtpMode::Off;  // as written; SrtpInEffect() says what the calls do
    bool srtpOverPlain = false;
    bool acceptFromAny = false;  // false: requests outside a call only from the registrar
    std::string playFile;   // empty: silence
    std::string recordDir;  // empty: no recording
    std::string audio = "file";  // "file", "device" or "none"
    std::string audioIn, audioOut;  // device names; empty: the system's defaults
    bool concealment = true;     // lost audio concealed, not silence

    bool SipBindAuto() const { return sipBind == "auto"; }
    bool SipTls() const { return sipTransport == "tls"; }
    // The calls' SRTP: srtp, but off when the keys would travel over a transport other than
    // TLS and srtp_over_plain does not allow it.
    SrtpMode SrtpInEffect() const { return SipTls() || srtpOverPlain ? srtp : SrtpMode::Off; }

    // Parses the text of a voice.conf.
    static HwConfig Parse(const std::string& text);
    // Reads <dir>/voice.conf.
    static HwConfig Load(const std::string& dir);
};

// dir + separator + name, without doubling a separator dir already ends with.
std::string JoinPath(const std::string& dir, const std::string& name);
// The folder that holds path ("a/b/hwconfig" -> "a/b/", "hwconfig" -> "").
std::string ParentDir(const std::string& path);
// "/x", "\\x", "C:\\x", "C:/x".
bool IsAbsolutePath(const std::string& path);

}  // namespace caas
