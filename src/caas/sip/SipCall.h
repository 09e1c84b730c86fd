#pragma once
// SipCall: one call of the SIP engine, as far as its session's media go: the SDP (our offer
// or answer: PCMU, PCMA and telephone-event; the far party's read), the RTP socket, the
// 20 ms tick that moves a frame each way, DTMF (RFC 2833 events in the RTP stream, or SIP
// INFO), SRTP (SDES keys in the SDP, SdesCrypto.h; each packet encrypted and decrypted in
// place on the RTP socket's way), what the call hears and says (AudioEndpoint: play file,
// recording, sound card or silence) and RTCP (RFC 3550: libre's reports every 5 s from the
// RTP port + 1 to the far party's RTP port + 1, or its SDP's a=rtcp; rtcp-mux is neither
// offered nor taken) with the call's figures (CallStats.h), written to the SDK log when the
// call ends. The signalling is the engine's: the session is made here with the call's
// own handlers, and the events that change the call table (progress, established, closed)
// go on to the call's Owner.
//
// Threads: the engine thread only, all of it (it checks).
//
// Ownership: the engine owns its calls in its call table and takes a call's session from it
// when it lets the call go (TakeSession). The shared part, the owner and the credentials
// are the engine's and outlive the call.
//
// This header brings libre's: only the engine's own files include it.
#include <re.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "caas/sip/CallFiguresBoard.h"
#include "caas/HwConfig.h"
#include "caas/sip/Media.h"
#include "caas/sip/SdesCrypto.h"
#include "framework/ThreadCheck.h"

namespace caas {

class SdkLog;
struct HwConfig;
struct SipCredentials;

// What the calls of one engine share. Engine thread only (but figures, see above).
struct SipCallShared {
    SipCallShared(const HwConfig& cfg, SdkLog& sdkLog, const DuRezoviz::ThreadChecker& thread)
        : config(cfg), log(sdkLog), engineThread(thread) {}

    const HwConfig& config;
    SdkLog& log;
    const DuRezoviz::ThreadChecker& engineThread;
    sa bind{};     // the address of the calls' RTP sockets: sip_bind, or every address (auto)
    sa address{};  // the address their SDP names: sip_bind, or the local one toward the registrar
    SrtpMode srtp = SrtpMode::Off;  // the calls' SRTP: the configuration's, when in effect (HwConfig.h)
    int mediaRunning = 0;  // calls whose media run
    std::unique_ptr<media::TimerResolution> timerResolution;  // while any call's media run
    CallFiguresBoard* figures = nullptr;  // the engine's, when it shows them
};

class SipCall {
public:
    // The session's events that concern the call table: the engine's.
    class Owner {
    public:
        // A provisional answer to our INVITE (the call's early media are the call's).
        virtual void Progress(SipCall& call, const sip_msg* msg) = 0;
        virtual void Established(SipCall& call) = 0;
        // The far end or the network ended the session; the owner lets the call go.
        virtual void Closed(SipCall& call, int err, const sip_msg* msg) = 0;
        // The connected call received no RTP for rtp_timeout (RtpWatch.h): the owner ends
        // it and lets it go.
        virtual void MediaTimedOut(SipCall& call) = 0;

    protected:
        ~Owner() = default;
    };

    // A call's RTP socket (on shared.bind, in rtp_ports) and its SDP (naming shared.address):
    // PCMU, PCMA, telephone-event. Null, with error, when they cannot be made.
    static std::unique_ptr<SipCall> Open(SipCallShared& shared, Owner& owner, uint32_t id, std::string& error);
    // Its media stop (StopMedia); the session must have been taken before.
    ~SipCall();
    SipCall(const SipCall&) = delete;
    SipCall& operator=(const SipCall&) = delete;

    uint32_t Id() const { return m_id; }
    void SetId(uint32_t id) { m_id = id; }
    bool HasSession() const { return m_sess != nullptr; }
    // The SIP Call-ID of the call's dialog as received ("" before there is one), for the log
    // (made printable there) and the status query.
    std::string SipCallId() const;
    const sipsess* Session() const { return m_sess; }
    // The session, handed over to the engine to be let go of; the call has none after.
    sipsess* TakeSession();

    // ---- The session ----
    // Our SDP offer, for an INVITE.
    int Offer(mbuf** desc);
    // Sends the INVITE (offer: our Offer) through the outbound proxy route.
    int Connect(sipsess_sock* sock, const std::string& to, const std::string& from, const std::string& user,
                const std::string& route, mbuf* offer, const SipCredentials& credentials);
    // Takes an incoming INVITE (180 Ringing sent).
    int Accept(sipsess_sock* sock, const sip_msg* msg, const std::string& user, const SipCredentials& credentials);
    // Answers the incoming call (200): our answer to their offer, or our offer when the
    // INVITE came without one (their answer then comes with the ACK). The media start
    // when they offered.
    int Answer();
    // Offers the connected call anew (re-INVITE), its SDP naming shared.address now: after a
    // move of the local address (the RTP socket listens on every address and stays), or to
    // see after a sleep that the far party still has the call (a 408 or 481 closes it).
    // Not 0 when it cannot be sent, or the call is not connected yet.
    int Reoffer();
    // One DTMF digit, as the configuration says (SIP INFO or an RFC 2833 event); failures
    // are logged.
    void SendDtmf(char digit);

    // ---- The media ----
    // Takes the far party's SDP (an offer or an answer): the codec (the first of theirs
    // that we have), their telephone-event type, where our audio goes, and whether we may
    // send. False when it cannot be read or gives no audio we can use (SdpCheck.h): the
    // reason is then SdpRefusal(), logged here once the call has its id.
    bool ReadSdp(const sip_msg* msg, bool offer);
    // Why the far party's last SDP was refused; empty when it was taken.
    const std::string& SdpRefusal() const { return m_sdpRefusal; }
    // The RTP sources heard and dropped in this call (RtpSourceGuard.h), for a status query.
    const media::RtpSourceGuard::Stats& RtpSources() const { return m_rx.GuardStats(); }
    // The call's media figures so far (packets, loss, jitter, RTCP round trip, MOS).
    media::CallFigures Figures() const;
    // The call ends: the figures of media that ran go to the SDK log (one line) and stay on
    // the board as the last ended call's. Once; StopMedia does it when nobody did before.
    void EndFigures();
    // What the call's receive path saw (lost, late, duplicates, jitter, depth, concealment).
    const media::JitterBuffer::Stats& ReceiveStats() const { return m_rx.JitterStats(); }
    // Starts the tick, RTCP and the audio endpoint (the recording opens); nothing when running.
    void StartMedia();
    // Frees what the call holds but its session. The figures of media that ran are written
    // to the SDK log as the call's last line about them, and left on the board.
    void StopMedia();
    // The call is answered (our 200 sent, or theirs received): RTP from a source the far
    // party's SDP does not name may latch from now on (RtpSourceGuard.h).
    void Up();

private:
    struct Hooks;  // libre's callbacks into the call (SipCall.cpp)

    SipCall(SipCallShared& shared, Owner& owner, uint32_t id);
    bool OnThread() const { return m_shared.engineThread.IsCurrent(); }
    void Tick();
    // RTP is due while the call is connected, its media run and the far party sends.
    void UpdateWatch();
    std::string RecordFile() const;
    // RTCP goes to the far party: port + 1 of where our RTP goes, or the SDP's a=rtcp; a
    // new address (a latched one) moves it. Nothing without an RTCP socket.
    void AimRtcp();
    void OnRtcp(const sa* src, const rtcp_msg* msg);
    // SRTP: the far party's crypto lines against ours (ReadSdp); false with m_sdpRefusal.
    bool ReadCrypto(const media::SdpAudio& audio, bool offer);
    // Our crypto lines in the SDP: m_offered.
    int PutCrypto();
    void DropSrtp();
    void WipeKeys();
    // A fresh key for a crypto line of ours.
    static void NewKey(media::SdesCrypto& c, uint32_t tag, media::SrtpSuite suite);

    SipCallShared& m_shared;
    Owner& m_owner;
    uint32_t m_id = 0;
    sipsess* m_sess = nullptr;
    struct rtp_sock* m_rtp = nullptr;
    sdp_session* m_sdp = nullptr;
    sdp_media* m_media = nullptr;
    telev* m_tel = nullptr;
    mbuf* m_out = nullptr;  // the RTP packet being sent
    tmr m_tick{};
    bool m_running = false;  // the media tick runs
    uint64_t m_tickStart = 0, m_ticks = 0;
    media::Codec m_codec = media::Codec::Pcmu;
    int m_remoteTelevPt = -1;
    bool m_canSend = false;  // their SDP lets us send, to an address
    uint32_t m_ts = 0, m_eventTs = 0;
    std::unique_ptr<media::AudioEndpoint> m_audio;
    // The far party's RTP: whose is heard (the SDP's address or the latched one), decoded
    // into the jitter buffer. Its guard also says where ours goes.
    media::RtpReceiver m_rx;
    std::string m_sdpRefusal;
    // Media liveness: packets counted as they come, looked at by the tick.
    media::RtpWatch m_watch;
    bool m_established = false;
    bool m_farSends = false;  // their SDP: sendrecv, with an address
    uint32_t m_rtpIn = 0, m_rtpSeen = 0;
    // RTCP (RFC 3550): reports every 5 s by libre's session on the RTP port + 1; none when
    // rtp_ports leaves no second port.
    bool m_rtcp = false;
    media::RtpSource m_rtcpPeer;
    media::CallStats m_stats;
    bool m_statsRan = false;  // the media ran: the figures are worth a line
    // SRTP. Our crypto lines in our SDP (two in an offer, the chosen one in an answer);
    // the contexts of the two directions once keys are agreed (null: plain RTP, which
    // mandatory never sends nor hears). The helper on the RTP socket passes each packet
    // through them.
    std::vector<media::SdesCrypto> m_offered;
    struct srtp* m_srtpTx = nullptr;
    struct srtp* m_srtpRx = nullptr;
    media::SdesCrypto m_txKey, m_rxKey;
    struct udp_helper* m_srtpHelper = nullptr;
    struct udp_helper* m_srtcpHelper = nullptr;  // the same on RTCP's socket (SRTCP)
    uint32_t m_srtpDropped = 0;  // packets that failed authentication, or plain ones refused
};

}  // namespace caas
