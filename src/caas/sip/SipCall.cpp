#include "caas/sip/SipCall.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "caas/HwConfig.h"
#include "caas/SdkLog.h"
#include "caas/sip/SipRegistration.h"
#include "caas/sip/SipText.h"

namespace caas {

namespace {

// The media tick.
const uint64_t kTickMs = 20;

void onInfoAnswer(int, const sip_msg*, void*) {}

// The figures on the board are refreshed every so many ticks (1 s).
const uint64_t kFiguresTicks = 50;

// RTCP's arrival times are the wall clock's, as the LSR of the reports it answers.
uint32_t ntpNow() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return media::NtpCompact(static_cast<uint64_t>(us > 0 ? us : 0));
}

// Our SRTP helper's place among the RTP socket's helpers (we have no other).
const int kSrtpLayer = 10;

enum srtp_suite LibreSuite(media::SrtpSuite s) {
    return s == media::SrtpSuite::AesCm128HmacSha1_80 ? SRTP_AES_CM_128_HMAC_SHA1_80 : SRTP_AES_CM_128_HMAC_SHA1_32;
}

bool SameKey(const media::SdesCrypto& a, const media::SdesCrypto& b) {
    return a.suite == b.suite && std::memcmp(a.key, b.key, sizeof a.key) == 0;
}

}  // namespace

// ---- libre's callbacks: on the engine thread, inside its loop ----------------------------

struct SipCall::Hooks {
    // A re-INVITE (hold, resume, a session refresh) or an INVITE's 200 without SDP: their
    // offer is read, or ours made when they sent none; the media follow the new description.
    static int Offer(mbuf** descp, const sip_msg* msg, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        DC_ASSERT_ON_THREAD(c->OnThread());
        bool theyOffered = msg && msg->mb && mbuf_get_left(msg->mb) > 0;
        if (theyOffered && !c->ReadSdp(msg, true)) return EPROTO;
        int err = sdp_encode(descp, c->m_sdp, !theyOffered);
        if (err) return err;
        if (theyOffered) c->StartMedia();
        return 0;
    }

    // Their answer to our offer (in a 200 or an ACK). Refused, the session ends: libre
    // acknowledges a 200 and then sends BYE, and the owner hears of it as Closed with the
    // error EPROTO (the reason is SdpRefusal).
    static int Answer(const sip_msg* msg, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        DC_ASSERT_ON_THREAD(c->OnThread());
        if (!c->ReadSdp(msg, false)) return EPROTO;
        c->StartMedia();
        c->Up();
        return 0;
    }

    static void Progress(const sip_msg* msg, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        DC_ASSERT_ON_THREAD(c->OnThread());
        c->m_owner.Progress(*c, msg);
        // Early media: the far party's tones and announcements before the answer.
        if (msg->scode == 183 && msg->mb && mbuf_get_left(msg->mb) > 0 && c->ReadSdp(msg, false)) c->StartMedia();
    }

    static void Established(const sip_msg*, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        c->m_established = true;
        c->Up();
        c->UpdateWatch();
        c->m_owner.Established(*c);
    }

    static void Info(struct sip* stack, const sip_msg* msg, void*) { (void)sip_reply(stack, msg, 200, "OK"); }

    // The owner lets the call go: nothing of it may be touched after.
    static void Closed(int err, const sip_msg* msg, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        c->m_owner.Closed(*c, err, msg);
    }

    // RTP: the far party's (the address its SDP names, or the one latched after the
    // answer: a far end behind NAT) is heard; anyone else's is dropped and counted.
    static void Rtp(const sa* src, const rtp_header* hdr, mbuf* mb, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        media::RtpSource from;
        if (src && sa_af(src) == AF_INET) from = {sa_in(src), sa_port(src)};
        media::RtpHeader h;
        h.pt = hdr->pt;
        h.seq = hdr->seq;
        h.ts = hdr->ts;
        h.ssrc = hdr->ssrc;
        // Any RTP of theirs (events, comfort noise) shows they are there; their audio
        // counts in the call's figures.
        const uint64_t now = tmr_jiffies();
        if (c->m_rx.Receive(from, h, mbuf_buf(mb), mbuf_get_left(mb), now)) {
            ++c->m_rtpIn;
            if (h.pt == static_cast<uint8_t>(c->m_codec)) c->m_stats.Arrived(h.ssrc, h.ts, now);
        }
    }

    // RTCP on the RTP port + 1, after libre's own session took it in.
    static void Rtcp(const sa* src, rtcp_msg* msg, void* arg) { static_cast<SipCall*>(arg)->OnRtcp(src, msg); }

    static void Tick(void* arg) { static_cast<SipCall*>(arg)->Tick(); }

    // Every packet we send, encrypted in place (the authentication tag appended): RTP with
    // srtp_encrypt, RTCP's reports as SRTCP with srtcp_encrypt (the index and its E flag
    // appended too). Without keys: plain, unless SRTP is mandatory (then nothing is sent).
    template <int (*Encrypt)(struct srtp*, mbuf*)>
    static bool SrtpSend(int* err, sa*, mbuf* mb, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        if (c->m_srtpTx) {
            *err = Encrypt(c->m_srtpTx, mb);
            return *err != 0;
        }
        return c->m_shared.srtp == SrtpMode::Mandatory;  // true: not sent
    }

    // Every packet that arrives, before the RTP layer reads it: decrypted in place (true
    // drops it: a packet that fails authentication, or a plain one when SRTP is mandatory).
    template <int (*Decrypt)(struct srtp*, mbuf*)>
    static bool SrtpReceive(sa*, mbuf* mb, void* arg) {
        auto* c = static_cast<SipCall*>(arg);
        bool drop = c->m_srtpTx == nullptr && c->m_shared.srtp == SrtpMode::Mandatory;
        if (c->m_srtpRx) drop = Decrypt(c->m_srtpRx, mb) != 0;
        if (drop) ++c->m_srtpDropped;
        return drop;
    }
};

// ---- The call --------------------------------------------------------------------------

SipCall::SipCall(SipCallShared& shared, Owner& owner, uint32_t id)
    : m_shared(shared), m_owner(owner), m_id(id), m_watch(static_cast<uint64_t>(shared.config.rtpTimeoutMs)) {
    tmr_init(&m_tick);
}

SipCall::~SipCall() { StopMedia(); }

std::unique_ptr<SipCall> SipCall::Open(SipCallShared& shared, Owner& owner, uint32_t id, std::string& error) {
    DC_ASSERT_ON_THREAD(shared.engineThread.IsCurrent());
    std::unique_ptr<SipCall> c(new SipCall(shared, owner, id));
    sa ip = shared.bind;
    sa_set_port(&ip, 0);
    const HwConfig& cfg = shared.config;
    // [low, high): rtp_ports low-high takes in high too, but no port above 65535 exists to
    // bound it, so 65535 itself stays out.
    const int top = cfg.rtpPortMin > 0 ? cfg.rtpPortMax + 1 : 65535;
    uint16_t high = static_cast<uint16_t>(top > 65535 ? 65535 : top);
    uint16_t low = cfg.rtpPortMin > 0 ? static_cast<uint16_t>(cfg.rtpPortMin) : 1024;
    if (low >= high) low = static_cast<uint16_t>(high - 1);
    // RTCP takes the port after an even RTP port: where rtp_ports leaves no such pair (a
    // single port), the call goes without it.
    const uint32_t even = (static_cast<uint32_t>(low) + 1) & ~1u;
    c->m_rtcp = even + 2 <= high;
    int err = rtp_listen(&c->m_rtp, IPPROTO_UDP, &ip, low, high, c->m_rtcp, Hooks::Rtp,
                         c->m_rtcp ? Hooks::Rtcp : nullptr, c.get());
    if (!err && c->m_rtcp) rtcp_set_srate(c->m_rtp, media::kRate, media::kRate);
    sa named = shared.address;
    if (!err) sa_set_port(&named, sa_port(rtp_local(c->m_rtp)));
    if (!err) err = sdp_session_alloc(&c->m_sdp, &named);
    const SrtpMode srtp = shared.srtp;
    if (!err)
        err = sdp_media_add(&c->m_media, c->m_sdp, sdp_media_audio, sa_port(rtp_local(c->m_rtp)),
                            srtp == SrtpMode::Mandatory ? "RTP/SAVP" : sdp_proto_rtpavp);
    // With SRTP we answer in the profile offered: keys in an RTP/AVP offer (best-effort
    // SDES) are taken as well.
    if (!err && srtp != SrtpMode::Off) err = sdp_media_set_alt_protos(c->m_media, 2, sdp_proto_rtpavp, "RTP/SAVP");
    if (!err && srtp != SrtpMode::Off) {
        c->m_offered.resize(2);
        NewKey(c->m_offered[0], 1, media::SrtpSuite::AesCm128HmacSha1_80);
        NewKey(c->m_offered[1], 2, media::SrtpSuite::AesCm128HmacSha1_32);
        err = c->PutCrypto();
        if (!err)
            err = udp_register_helper(&c->m_srtpHelper, static_cast<udp_sock*>(rtp_sock(c->m_rtp)), kSrtpLayer,
                                      Hooks::SrtpSend<srtp_encrypt>, Hooks::SrtpReceive<srtp_decrypt>, c.get());
        // RTCP as SRTCP with the same keys (RFC 3711): never plain beside SRTP.
        if (!err && c->m_rtcp)
            err = udp_register_helper(&c->m_srtcpHelper, static_cast<udp_sock*>(rtcp_sock(c->m_rtp)), kSrtpLayer,
                                      Hooks::SrtpSend<srtcp_encrypt>, Hooks::SrtpReceive<srtcp_decrypt>, c.get());
    }
    if (!err) err = sdp_format_add(nullptr, c->m_media, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err) err = sdp_format_add(nullptr, c->m_media, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    // We send 20 ms packets and ask for them (we take any length).
    if (!err) err = sdp_media_set_lattr(c->m_media, true, "ptime", "%u", static_cast<unsigned>(kTickMs));
    if (!err)
        err = sdp_format_add(nullptr, c->m_media, false, "101", telev_rtpfmt, 8000, 1, nullptr, nullptr, nullptr, false,
                             "0-15");
    if (!err) err = telev_alloc(&c->m_tel, static_cast<uint32_t>(kTickMs));
    if (!err) {
        c->m_out = mbuf_alloc(RTP_HEADER_SIZE + media::kFrame);
        if (!c->m_out) err = ENOMEM;
    }
    c->m_rx.SetConcealment(cfg.concealment);
    if (err) {
        error = "no media for the call (" + ErrText(err) + ")";
        return nullptr;  // the call's destructor frees what was made
    }
    return c;
}

sipsess* SipCall::TakeSession() {
    sipsess* s = m_sess;
    m_sess = nullptr;
    return s;
}

int SipCall::Offer(mbuf** desc) {
    DC_ASSERT_ON_THREAD(OnThread());
    return sdp_encode(desc, m_sdp, true);
}

int SipCall::Connect(sipsess_sock* sock, const std::string& to, const std::string& from, const std::string& user,
                     const std::string& route, mbuf* offer, const SipCredentials& credentials) {
    DC_ASSERT_ON_THREAD(OnThread());
    const char* routes[] = {route.c_str()};
    return sipsess_connect(&m_sess, sock, to.c_str(), nullptr, from.c_str(), user.c_str(), routes, 1,
                           "application/sdp", offer, AnswerChallenge, const_cast<SipCredentials*>(&credentials), false,
                           Hooks::Offer, Hooks::Answer, Hooks::Progress, Hooks::Established, Hooks::Info, nullptr,
                           Hooks::Closed, this, nullptr);
}

int SipCall::Accept(sipsess_sock* sock, const sip_msg* msg, const std::string& user,
                    const SipCredentials& credentials) {
    DC_ASSERT_ON_THREAD(OnThread());
    return sipsess_accept(&m_sess, sock, msg, 180, "Ringing", user.c_str(), "application/sdp", nullptr,
                          AnswerChallenge, const_cast<SipCredentials*>(&credentials), false, Hooks::Offer,
                          Hooks::Answer, Hooks::Established, Hooks::Info, nullptr, Hooks::Closed, this, nullptr);
}

int SipCall::Answer() {
    DC_ASSERT_ON_THREAD(OnThread());
    bool theyOffered = sdp_media_rformat(m_media, nullptr) != nullptr;
    mbuf* desc = nullptr;
    int err = sdp_encode(&desc, m_sdp, !theyOffered);
    if (!err) err = sipsess_answer(m_sess, 200, "OK", desc, nullptr);
    mem_deref(desc);
    if (!err && theyOffered) {
        // Their offer was read before the call had its id: its SRTP is named now.
        if (m_srtpTx) m_shared.log.Info("call " + std::to_string(m_id) + ": SRTP " + media::SrtpSuiteName(m_txKey.suite));
        StartMedia();
        Up();  // their RTP may come before our 200's ACK reaches us
    }
    return err;
}

int SipCall::Reoffer() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_sess || !m_established || !m_sdp) return EINVAL;
    sa named = m_shared.address;
    sa_set_port(&named, sa_port(rtp_local(m_rtp)));
    sdp_session_set_laddr(m_sdp, &named);
    mbuf* desc = nullptr;
    int err = sdp_encode(&desc, m_sdp, true);
    if (!err) err = sipsess_modify(m_sess, desc);  // their answer comes to Hooks::Answer
    mem_deref(desc);
    return err;
}

void SipCall::SendDtmf(char digit) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_sess) return;
    const std::string which = "call " + std::to_string(m_id) + ": DTMF " + std::string(1, digit);
    if (m_shared.config.dtmfInfo) {
        mbuf* body = mbuf_alloc(64);
        int err = body ? mbuf_printf(body, "Signal=%c\r\nDuration=160\r\n", digit) : ENOMEM;
        if (!err) {
            body->pos = 0;
            err = sipsess_info(m_sess, "application/dtmf-relay", body, onInfoAnswer, nullptr);
        }
        mem_deref(body);
        if (err) m_shared.log.Error(which + " not sent (" + ErrText(err) + ")");
        return;
    }
    int code = telev_digit2code(digit);
    if (m_remoteTelevPt < 0 || code < 0) {
        m_shared.log.Error(which + " not sent: the far party takes no telephone events");
        return;
    }
    // A start and an end: libre's sender makes the event last its minimum (180 ms) and
    // queues the next digit behind it.
    if (telev_send(m_tel, code, false) != 0 || telev_send(m_tel, code, true) != 0)
        m_shared.log.Error(which + " not sent: too many digits waiting");
}

bool SipCall::ReadSdp(const sip_msg* msg, bool offer) {
    DC_ASSERT_ON_THREAD(OnThread());
    m_sdpRefusal.clear();
    if (!msg || !msg->mb || mbuf_get_left(msg->mb) == 0) {
        m_sdpRefusal = "no SDP";
        return false;
    }
    // Our own check first: it sees what libre would take without a word (a name, an IPv6
    // or multicast address), and it leaves the session as it was when it refuses.
    const media::SdpAudio audio = media::CheckSdp(reinterpret_cast<const char*>(mbuf_buf(msg->mb)),
                                                  mbuf_get_left(msg->mb), m_shared.srtp != SrtpMode::Off);
    bool usable = audio.usable;
    if (usable && m_shared.srtp != SrtpMode::Off) usable = ReadCrypto(audio, offer);
    else if (!usable) m_sdpRefusal = audio.reason;
    int err = usable ? sdp_decode(m_sdp, msg->mb, offer) : 0;
    if (!usable || err) {
        if (usable) m_sdpRefusal = "it cannot be read (" + ErrText(err) + ")";
        if (m_id)
            m_shared.log.Error("call " + std::to_string(m_id) + ": the far party's SDP is refused: " + m_sdpRefusal);
        return false;
    }
    m_codec = audio.codec;
    m_rx.SetCodec(audio.codec);
    // Events need their rtpmap line (a dynamic type) and libre's match of it.
    const bool events = audio.telephoneEventPt >= 0 && sdp_media_rformat(m_media, telev_rtpfmt);
    m_remoteTelevPt = events ? audio.telephoneEventPt : -1;
    const bool addressed = audio.ip != 0;  // 0.0.0.0: a hold
    m_rx.Guard().SetPeer({audio.ip, audio.port}, tmr_jiffies());
    m_canSend = (sdp_media_dir(m_media) & SDP_SENDONLY) && addressed;
    // Anything but sendrecv from them is a hold (or a one-way call toward them).
    m_farSends = sdp_media_rdir(m_media) == SDP_SENDRECV && addressed;
    UpdateWatch();
    if (m_running) AimRtcp();
    return true;
}

void SipCall::Up() { m_rx.Guard().Up(tmr_jiffies()); }

void SipCall::AimRtcp() {
    if (!m_rtcp || !m_rtp || !m_media) return;
    const media::RtpSource rtp = m_rx.Guard().SendTo();
    if (!rtp.IsSet()) return;
    // Where our RTP goes, port + 1, unless their SDP names another (a=rtcp) for the address
    // it gives; a latched address (NAT) takes port + 1 of its own.
    media::RtpSource to{rtp.ip, static_cast<uint16_t>(rtp.port + 1)};
    sa named;
    sdp_media_raddr_rtcp(m_media, &named);
    const sa* raddr = sdp_media_raddr(m_media);
    if (sa_af(&named) == AF_INET && raddr && sa_af(raddr) == AF_INET && sa_in(raddr) == rtp.ip &&
        sa_port(raddr) == rtp.port && sa_port(&named) != 0)
        to = {sa_in(&named), sa_port(&named)};
    if (to == m_rtcpPeer) return;
    m_rtcpPeer = to;
    sa peer;
    sa_set_in(&peer, to.ip, to.port);
    // The CNAME only has to be unique within the session: the SSRC's.
    const std::string cname = std::to_string(rtp_sess_ssrc(m_rtp)) + "@dialclient";
    rtcp_start(m_rtp, cname.c_str(), &peer);  // the first report follows 5 s later, then every 5 s
}

// Reports from the far party's address only (anyone can send to the port); the blocks about
// our stream give its loss and jitter as they see it and the round trip.
void SipCall::OnRtcp(const sa* src, const rtcp_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!src || sa_af(src) != AF_INET || !m_rtp) return;
    const media::RtpSource from{sa_in(src), sa_port(src)};
    if (from.ip != m_rx.Guard().SendTo().ip) return;
    const rtcp_rr* blocks = nullptr;
    if (msg->hdr.pt == RTCP_SR)
        blocks = msg->r.sr.rrv;
    else if (msg->hdr.pt == RTCP_RR)
        blocks = msg->r.rr.rrv;
    else
        return;
    const uint32_t arrival = ntpNow();
    const uint32_t ours = rtp_sess_ssrc(m_rtp);
    for (uint32_t i = 0; blocks && i < msg->hdr.count; ++i) {
        const rtcp_rr& b = blocks[i];
        if (b.ssrc == ours) m_stats.Report(b.lost, b.jitter, b.lsr, b.dlsr, arrival);
    }
}

void SipCall::EndFigures() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (m_statsRan && m_id) {
        const media::CallFigures f = Figures();
        m_shared.log.Info("call " + std::to_string(m_id) + " media: " + media::DescribeCall(f));
        if (m_shared.figures) m_shared.figures->Put(m_id, f, true);
    }
    m_statsRan = false;
}

media::CallFigures SipCall::Figures() const {
    return m_stats.Figures(media::ReadReceivePath(m_rx), tmr_jiffies());
}

void SipCall::UpdateWatch() { m_watch.Expect(m_established && m_running && m_farSends, tmr_jiffies()); }

void SipCall::StartMedia() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (m_running) return;
    media::AudioConfig ac;
    ac.mode = m_shared.config.audio;
    ac.playFile = m_shared.config.playFile;
    ac.inDevice = m_shared.config.audioIn;
    ac.outDevice = m_shared.config.audioOut;
    if (!m_shared.config.recordDir.empty()) ac.recordFile = RecordFile();
    m_audio = media::OpenAudio(ac, m_shared.log);
    m_running = true;
    m_rx.SetPlaying(true);
    m_tickStart = tmr_jiffies();
    m_ticks = 0;
    m_stats.Start(m_tickStart);
    m_statsRan = true;
    AimRtcp();
    if (m_shared.mediaRunning++ == 0) m_shared.timerResolution = std::make_unique<media::TimerResolution>();
    UpdateWatch();
    tmr_start(&m_tick, kTickMs, Hooks::Tick, this);
}

void SipCall::StopMedia() {
    DC_ASSERT_ON_THREAD(OnThread());
    const media::RtpSourceGuard::Stats& rtp = m_rx.GuardStats();
    if (m_rtp && m_id && rtp.dropped > 0)  // once: the socket goes below
        m_shared.log.Info("call " + std::to_string(m_id) + ": " + std::to_string(rtp.dropped) +
                          " RTP packets from other addresses than the far party's dropped");
    const media::JitterBuffer::Stats& in = m_rx.JitterStats();
    if (m_rtp && m_id && in.received > 0)
        m_shared.log.Info("call " + std::to_string(m_id) + ": audio received: " + std::to_string(in.received) +
                          " packets, lost " + std::to_string(in.lost) + ", late " + std::to_string(in.late) +
                          ", duplicate " + std::to_string(in.duplicate) + ", jitter " +
                          std::to_string(static_cast<int>(in.jitterMs + 0.5)) + " ms, depth " +
                          std::to_string(in.depthMs) + " ms, concealed " + std::to_string(in.concealed) +
                          " frames, longest gap " + std::to_string(in.longestGapMs) + " ms, ran dry " +
                          std::to_string(in.underflows) + ", shrunk " + std::to_string(in.dropped / 8) + " ms, grown " +
                          std::to_string(in.inserted / 8) + " ms, overflow " + std::to_string(in.overflow) +
                          " frames, resyncs " + std::to_string(in.resyncs));
    EndFigures();
    tmr_cancel(&m_tick);
    if (m_running && --m_shared.mediaRunning == 0) m_shared.timerResolution.reset();
    m_running = false;
    m_rx.SetPlaying(false);
    m_audio.reset();  // closes the recording
    if (m_rtp && m_id && m_srtpDropped > 0)
        m_shared.log.Info("call " + std::to_string(m_id) + ": " + std::to_string(m_srtpDropped) +
                          " RTP packets dropped by SRTP (not authentic, or plain)");
    m_srtpDropped = 0;
    m_srtpHelper = static_cast<udp_helper*>(mem_deref(m_srtpHelper));
    m_srtcpHelper = static_cast<udp_helper*>(mem_deref(m_srtcpHelper));
    DropSrtp();
    WipeKeys();
    m_rtp = static_cast<struct rtp_sock*>(mem_deref(m_rtp));
    m_media = nullptr;
    m_sdp = static_cast<sdp_session*>(mem_deref(m_sdp));
    m_tel = static_cast<telev*>(mem_deref(m_tel));
    m_out = static_cast<mbuf*>(mem_deref(m_out));
}

// Every 20 ms while the call's media run: 20 ms of the far party to the sound's sink, 20 ms
// of ours (or a telephone-event packet) to the far party. The next tick is set from the
// start of the call, so the pace does not drift with the loop's delays.
void SipCall::Tick() {
    DC_ASSERT_ON_THREAD(OnThread());
    const uint64_t start = tmr_jiffies();
    if (m_rtpIn != m_rtpSeen) {
        m_rtpSeen = m_rtpIn;
        m_watch.Heard(start);
    }
    if (m_watch.Expired(start)) {
        m_owner.MediaTimedOut(*this);  // the owner lets the call go: nothing of it may be touched after
        return;
    }
    int16_t heard[media::kFrame];
    m_rx.Get(heard);
    int16_t said[media::kFrame];
    m_audio->Capture(said);
    m_audio->Playback(heard);
    if (m_canSend) {
        // Symmetric RTP: to where the far party sends from, once that is settled.
        const media::RtpSource to = m_rx.Guard().SendTo();
        sa raddr;
        sa_set_in(&raddr, to.ip, to.port);
        mbuf* mb = m_out;
        mb->pos = RTP_HEADER_SIZE;
        mb->end = RTP_HEADER_SIZE;
        bool marker = false;
        if (m_remoteTelevPt >= 0 && telev_poll(m_tel, &marker, mb) == 0) {
            if (marker) m_eventTs = m_ts;
            mb->pos = RTP_HEADER_SIZE;
            if (rtp_send(m_rtp, &raddr, false, marker, static_cast<uint8_t>(m_remoteTelevPt), m_eventTs, mb) == 0)
                m_stats.Sent();
        } else {
            uint8_t payload[media::kFrame];
            media::Encode(m_codec, said, media::kFrame, payload);
            (void)mbuf_write_mem(mb, payload, sizeof payload);
            mb->pos = RTP_HEADER_SIZE;
            if (rtp_send(m_rtp, &raddr, false, m_ticks == 0, static_cast<uint8_t>(m_codec), m_ts, mb) == 0)
                m_stats.Sent();
        }
        AimRtcp();  // where ours goes may have latched
    }
    if (m_shared.figures && m_id && m_ticks % kFiguresTicks == 0) m_shared.figures->Put(m_id, Figures(), false);
    m_ts += static_cast<uint32_t>(media::kFrame);
    ++m_ticks;
    uint64_t due = m_tickStart + (m_ticks + 1) * kTickMs;
    uint64_t now = tmr_jiffies();
    if (due + 10 * kTickMs < now) {  // far behind (a stalled machine): start the pace anew
        m_tickStart = now;
        m_ticks = 0;
        due = now + kTickMs;
    }
    tmr_start(&m_tick, due > now ? due - now : 0, Hooks::Tick, this);
}

// ---- SRTP --------------------------------------------------------------------------------

// A fresh master key and salt from the SDK's generator (libre's rand_bytes draws from it:
// ChaCha20 seeded from the operating system, SipEngine.cpp).
void SipCall::NewKey(media::SdesCrypto& c, uint32_t tag, media::SrtpSuite suite) {
    c.tag = tag;
    c.suite = suite;
    rand_bytes(c.key, sizeof c.key);
}

int SipCall::PutCrypto() {
    sdp_media_del_lattr(m_media, "crypto");
    int err = 0;
    for (const media::SdesCrypto& c : m_offered)
        if (!err) err = sdp_media_set_lattr(m_media, false, "crypto", "%s", media::BuildCrypto(c).c_str());
    return err;
}

void SipCall::DropSrtp() {
    m_srtpTx = static_cast<struct srtp*>(mem_deref(m_srtpTx));
    m_srtpRx = static_cast<struct srtp*>(mem_deref(m_srtpRx));
}

// The call's keys leave no copy in memory once its media stop.
void SipCall::WipeKeys() {
    for (media::SdesCrypto* c : {&m_txKey, &m_rxKey}) {
        volatile uint8_t* v = c->key;
        for (size_t i = 0; i < sizeof c->key; ++i) v[i] = 0;
    }
    for (media::SdesCrypto& c : m_offered) {
        volatile uint8_t* v = c.key;
        for (size_t i = 0; i < sizeof c.key; ++i) v[i] = 0;
    }
    m_offered.clear();
}

// Their offer: the first of their lines we can use is answered with the same tag and suite
// and a key of ours. Their answer: its one line must carry a tag and suite of our offer.
// Neither: plain RTP when SRTP is optional and they speak plain RTP/AVP; refused otherwise.
bool SipCall::ReadCrypto(const media::SdpAudio& audio, bool offer) {
    media::SdesCrypto theirs;
    std::string why;
    int chosen = media::ChooseCrypto(audio.crypto, theirs, why);
    const media::SdesCrypto* ours = nullptr;
    if (chosen >= 0 && offer) {
        for (const media::SdesCrypto& o : m_offered)
            if (o.tag == theirs.tag && o.suite == theirs.suite) ours = &o;  // a re-offer: our key stays
        media::SdesCrypto answer;
        if (ours) answer = *ours;
        else NewKey(answer, theirs.tag, theirs.suite);
        m_offered.assign(1, answer);
        ours = &m_offered[0];  // copied below before m_offered changes again
    } else if (chosen >= 0) {
        // An answer holds one line; of several, the first we offered is taken.
        chosen = -1;
        why = "its crypto line answers none of ours";
        for (const std::string& v : audio.crypto) {
            media::SdesCrypto c;
            std::string w;
            if (!media::ParseCrypto(v, c, w)) continue;
            for (const media::SdesCrypto& o : m_offered)
                if (!ours && o.tag == c.tag && o.suite == c.suite) {
                    ours = &o;
                    theirs = c;
                    chosen = 0;
                }
        }
    }
    if (chosen < 0) {
        if (m_shared.srtp == SrtpMode::Mandatory || audio.secure) {
            m_sdpRefusal = "no SRTP key we can use (" + why + ")";
            return false;
        }
        DropSrtp();  // optional, and they speak plain RTP
        if (offer) {
            m_offered.clear();
            (void)PutCrypto();
        }
        return true;
    }
    // From now on our SDP carries the one line agreed (a re-offer keeps the keys).
    const media::SdesCrypto mine = *ours;
    m_offered.assign(1, mine);
    if (PutCrypto() != 0) {
        m_sdpRefusal = "our crypto line cannot be made";
        return false;
    }
    if (m_srtpTx && m_srtpRx && SameKey(m_txKey, mine) && SameKey(m_rxKey, theirs)) return true;  // unchanged
    DropSrtp();
    int err = srtp_alloc(&m_srtpTx, LibreSuite(mine.suite), mine.key, sizeof mine.key, 0);
    if (!err) err = srtp_alloc(&m_srtpRx, LibreSuite(theirs.suite), theirs.key, sizeof theirs.key, 0);
    if (err) {
        DropSrtp();
        m_sdpRefusal = "SRTP cannot start (" + ErrText(err) + ")";
        return false;
    }
    m_txKey = mine;
    m_rxKey = theirs;
    if (m_id) m_shared.log.Info("call " + std::to_string(m_id) + ": SRTP " + media::SrtpSuiteName(mine.suite));
    return true;
}

// record_dir/call-<local date and time>-<call id>.wav: call IDs start again with every run,
// the time keeps an earlier run's recordings from being overwritten.
std::string SipCall::RecordFile() const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return JoinPath(m_shared.config.recordDir, "call-" + std::string(stamp) + "-" + std::to_string(m_id) + ".wav");
}

std::string SipCall::SipCallId() const {
    const sip_dialog* dialog = m_sess ? sipsess_dialog(m_sess) : nullptr;
    const char* id = dialog ? sip_dialog_callid(dialog) : nullptr;
    return id ? std::string(id) : std::string();
}

}  // namespace caas
