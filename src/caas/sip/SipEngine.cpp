#include "caas/sip/SipEngine.h"

#include <re.h>
#define DEBUG_MODULE "sip"
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "caas/caas.h"
#include "caas/sip/AudioDevice.h"
#include "caas/sip/NetWatch.h"
#include "caas/sip/PeerTrust.h"
#include "caas/sip/SipCall.h"
#include "caas/sip/SipRegistration.h"
#include "caas/sip/SipText.h"
#include "caas/sip/TlsTrust.h"
#include "framework/FilePath.h"
#include "framework/Random.h"

namespace caas {

namespace {

// At shut-down: how long the un-REGISTER and the BYEs are given to leave.
const uint64_t kShutdownFlushMs = 300;

// The wake-up queue's messages: the callers' requests, and a notice of the network.
const int kWakeRequests = 0;
const int kWakeNetwork = 1;
const int kWakeResumed = 2;

// libre's own warnings go to the SDK log. Its debug output is process-wide; the SDK log
// outlives every engine.
std::atomic<SdkLog*> g_sdkLog{nullptr};

void onLibreLog(int level, const char* p, size_t len, void*) {
    SdkLog* log = g_sdkLog.load();
    if (!log || !p || level > DBG_WARNING) return;
    while (len > 0 && (p[len - 1] == '\n' || p[len - 1] == '\r')) --len;
    log->Error("libre: " + SdkLog::Printable(std::string(p, len), 400));
}

// The SDK's one random generator: every Call-ID, tag, branch, CSeq, SSRC and sequence
// number of the stack (and, with SRTP, its keys), without a system call each.
bool sdkRandom(uint8_t* p, size_t n) {
    static DuRezoviz::ChaChaRandom random([](void* buf, size_t len) {
        return rand_os_bytes(static_cast<uint8_t*>(buf), len);
    });
    return random.Fill(p, n);
}

// libre's process-wide start: its generator, its socket layer (WSAStartup on Windows) and
// its log.
bool initLibre(SdkLog& log, std::string& error) {
    static std::once_flag once;
    static int result = 0;
    g_sdkLog.store(&log);
    std::call_once(once, [] {
        rand_set_source(sdkRandom);
        result = libre_init();
        dbg_init(DBG_WARNING, DBG_NONE);
        dbg_handler_set(onLibreLog, nullptr);
    });
    if (result != 0) error = "the SIP stack does not start (error " + std::to_string(result) + ")";
    return result == 0;
}

// How a call that the far end or the network ended ends for us.
int causeOf(int err, const sip_msg* msg) {
    if (msg && msg->scode >= 300) {
        switch (msg->scode) {
        case 486:
        case 600: return CAAS_CAUSE_BUSY;
        case 603:
        case 401:  // a challenge not answered: not the registrar's
        case 407:
        case 403: return CAAS_CAUSE_REJECTED;
        case 408:
        case 480:
        case 487: return CAAS_CAUSE_NO_ANSWER;
        case 404:
        case 484:
        case 604: return CAAS_CAUSE_BAD_NUMBER;
        default: return CAAS_CAUSE_OTHER;
        }
    }
    if (err == 0 || err == ECONNRESET) return CAAS_CAUSE_NORMAL;  // a BYE, or a CANCEL
    if (err == ETIMEDOUT) return CAAS_CAUSE_NO_ANSWER;
    return CAAS_CAUSE_NET_LOST;
}

}  // namespace

// ---- The engine thread's state ---------------------------------------------------------

// The stack (transport, sessions' socket, the OPTIONS listener, the resolver), the
// registration client, the account's timer and the calls; the signalling of the calls
// between the call table and their sessions.
struct SipEngine::Core final : SipCall::Owner, AddressWatch::Ports, IRegistrarTrust {
    explicit Core(SipEngine& engine)
        : e(engine),
          trust(engine.m_config.acceptFromAny ? AcceptFrom::Any : AcceptFrom::Proxy, std::string()),
          shared(engine.m_config, engine.m_log, engine.m_engineThread) {
        tmr_init(&deadline);
        tmr_init(&stopTimer);
        tmr_init(&reaper);
        tmr_init(&netCheck);
        tmr_init(&netSettle);
        shared.figures = &engine.m_figures;
    }

    SipEngine& e;
    struct sip* stack = nullptr;
    sipsess_sock* sock = nullptr;
    sip_lsnr* options = nullptr;
    sip_lsnr* screen = nullptr;  // the first look at every request (PeerTrust)
    dnsc* dns = nullptr;
    struct tls* tls = nullptr;  // sip_transport = tls: the connection to the registrar's (TlsTrust.h)

    // Whom the engine serves and answers challenges of (PeerTrust.h), and where the message
    // being handled now came from (libre's trace of what it receives, seen before its
    // handlers: the source of a challenge when the credentials are asked for).
    PeerTrust trust;
    sa heardFrom{};
    bool heard = false;

    // The incoming calls ringing, each ended unanswered after ring_timeout.
    struct Ring {
        Core* core = nullptr;
        uint32_t id = 0;
        tmr timer{};
    };
    std::map<uint32_t, std::unique_ptr<Ring>> rings;

    std::unique_ptr<SipRegistration> reg;  // made with the stack (the account is e.m_account)
    tmr deadline{};                        // the account's timer

    // Calls, each until its end is reported and its session let go of.
    SipCallShared shared;  // the calls' address, their media count and timer resolution
    std::map<uint32_t, std::unique_ptr<SipCall>> calls;
    // The next call's media (its RTP socket and SDP), made while online and off any call's
    // path, so that placing a call sends its INVITE without opening a socket first.
    std::unique_ptr<SipCall> spare;
    std::vector<sipsess*> released;  // sessions to free on the next pass of the loop
    tmr reaper{};

    tmr stopTimer{};
    bool stopping = false;

    // The network and the PC's sleep (NetWatch.h). With sip_bind = auto the SIP transport
    // listens on the local address toward the registrar and moves with it; with a fixed
    // address only sleeps are watched.
    bool autoBind = false;
    std::string registrarIp;  // what the probe asks the route toward (resolved once, again when lost)
    uint16_t sipPort = 0;     // the transport's port, kept across a move where it is free
    bool noTransport = false;  // a move could not open the SIP port: tried again at each check
    std::unique_ptr<NetNotifier> notifier;
    std::unique_ptr<AddressWatch> watch;
    tmr netCheck{};   // the periodic check
    tmr netSettle{};  // a burst of the system's notices settling

    bool OnThread() const { return e.m_engineThread.IsCurrent(); }
    AccountStatus& Account() { return e.m_account; }
    bool Online() const { return e.m_account.state() == AccountStatus::State::Online; }
    const std::string& User() const { return e.m_account.Account(); }

    bool Create(std::string& error);
    int AddTransport(const std::string& address);
    void RetryTransport();
    void StartWatch();
    void NetNoticed();
    // moving: the address changed, and a call not connected yet cannot follow (its INVITE
    // named the old one); else (a resume) such a call is left to its own transaction.
    // why: the end of "call N ended: ..." for a call that cannot be offered anew.
    void MoveCalls(bool moving, const char* why);
    void Reregister();
    // AddressWatch::Ports.
    std::string Probe() override;
    void Moved(const std::string& from, const std::string& to) override;
    void Resumed() override;
    void Destroy();
    void BeginStop();
    void ArmDeadline(int ms);
    void RunRequests();

    // Calls.
    SipCall* Find(uint32_t id) {
        auto it = calls.find(id);
        return it == calls.end() ? nullptr : it->second.get();
    }
    void Release(uint32_t id, uint16_t declineCode = 0);
    // The media for call id: the spare when there is one, else made now.
    std::unique_ptr<SipCall> OpenCall(uint32_t id, std::string& error);
    // Makes the spare while online (and not stopping), drops it otherwise.
    void KeepSpare(bool online);
    void OnIncoming(const sip_msg* msg);
    void StartRing(uint32_t id);
    void StopRing(uint32_t id);
    void RingTimedOut(uint32_t id);
    // A request's first look: true when it is refused or dropped here (PeerTrust).
    bool Screen(const sip_msg* msg);
    bool AcceptConnection(const sa* peer);
    void LogTrust(const std::vector<std::string>& lines);
    // IRegistrarTrust.
    void RegistrarAnswered(const std::string& ip) override { trust.AddProxy(ip); }
    bool MayAnswer(const std::string& realm, bool registering) override;
    void PlaceCall(uint32_t id);
    void Answer(uint32_t id);
    void HangUp(uint32_t id);
    void SendDtmf(uint32_t id, char digit);
    // SipCall::Owner: the sessions' events for the call table.
    void Progress(SipCall& c, const sip_msg* msg) override;
    void Established(SipCall& c) override;
    void Closed(SipCall& c, int err, const sip_msg* msg) override;
    void MediaTimedOut(SipCall& c) override;
};

namespace {

using Core = SipEngine::Core;

// ---- libre's callbacks into the engine: all on the engine thread, inside its loop -------

void onWake(int id, void*, void* arg) {
    auto* core = static_cast<Core*>(arg);
    if (id == kWakeNetwork)
        core->NetNoticed();
    else if (id == kWakeResumed) {
        if (core->watch && !core->stopping) core->watch->Resume(ReadClocks());
    } else
        core->RunRequests();
}
void onNetSettled(void* arg) {
    auto* core = static_cast<Core*>(arg);
    if (core->watch && !core->stopping) core->watch->Changed();
}
void onNetCheck(void* arg) {
    auto* core = static_cast<Core*>(arg);
    tmr_start(&core->netCheck, kNetCheckMs, onNetCheck, core);
    std::vector<std::string> counts;  // the refusals counted since their source's last line
    core->trust.Flush(tmr_jiffies(), counts);
    core->LogTrust(counts);
    if (!core->watch || core->stopping) return;
    if (core->noTransport) core->RetryTransport();
    core->watch->Check(ReadClocks(), core->autoBind && !core->notifier->Notifies());
}
void onDeadline(void* arg) { static_cast<Core*>(arg)->Account().Timer(); }
void onRing(void* arg) {
    auto* ring = static_cast<Core::Ring*>(arg);
    ring->core->RingTimedOut(ring->id);
}
bool onScreen(const sip_msg* msg, void* arg) { return static_cast<Core*>(arg)->Screen(msg); }
bool onAccept(const sa* peer, void* arg) { return static_cast<Core*>(arg)->AcceptConnection(peer); }
void onTrace(bool sent, enum sip_transp, const sa* src, const sa*, const uint8_t*, size_t, void* arg) {
    if (sent || !src) return;
    auto* core = static_cast<Core*>(arg);
    core->heardFrom = *src;
    core->heard = true;
}
void onStopTimer(void*) { re_cancel(); }
void onInvite(const sip_msg* msg, void* arg) { static_cast<Core*>(arg)->OnIncoming(msg); }

// Requests outside the sessions: OPTIONS is answered 200 (the proxy and the far parties
// check that we are there); anything else is left to libre (which answers 501). The answer
// keeps no transaction: a repeated OPTIONS is answered again, and a flood of them costs no
// memory.
bool onRequest(const sip_msg* msg, void* arg) {
    auto* core = static_cast<Core*>(arg);
    if (pl_strcmp(&msg->met, "OPTIONS") != 0) return false;
    (void)sip_replyf(core->stack, msg, 200, "OK",
                      "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n"
                      "Accept: application/sdp\r\n"
                      "Content-Length: 0\r\n\r\n");
    return true;
}

void onReap(void* arg) {
    auto* core = static_cast<Core*>(arg);
    std::vector<sipsess*> gone;
    gone.swap(core->released);
    for (sipsess* s : gone) mem_deref(s);
}

}  // namespace

// ---- Start and stop --------------------------------------------------------------------

bool SipEngine::Core::Create(std::string& error) {
    DC_ASSERT_ON_THREAD(OnThread());
    const HwConfig& cfg = e.m_config;
    autoBind = cfg.SipBindAuto();
    std::string local = cfg.sipBind;
    if (autoBind) {
        // Every address for the audio; the local one toward the registrar for SIP and SDP.
        local = Probe();
        if (local.empty()) {
            e.m_log.Error("no route to the registrar " + cfg.sipRegistrarHost + " yet: SIP waits on 127.0.0.1");
            local = "127.0.0.1";
        }
        (void)sa_set_str(&shared.bind, "0.0.0.0", 0);
    } else if (sa_set_str(&shared.bind, cfg.sipBind.c_str(), 0) != 0) {
        error = "sip_bind " + cfg.sipBind + " is not an IPv4 address";
        return false;
    }
    if (sa_set_str(&shared.address, local.c_str(), 0) != 0) {
        error = "the local address " + local + " is not an IPv4 address";
        return false;
    }
    sipPort = static_cast<uint16_t>(cfg.sipPort);
    // SRTP's keys travel in the SDP: readable on the way unless SIP runs over TLS.
    shared.srtp = cfg.SrtpInEffect();
    const char* srtpName = cfg.srtp == SrtpMode::Mandatory ? "mandatory" : "optional";
    if (cfg.srtp != SrtpMode::Off && shared.srtp == SrtpMode::Off)
        e.m_log.Error(std::string("srtp = ") + srtpName + " needs sip_transport = tls (its keys would cross the network " +
                      "readable over " + cfg.sipTransport + "): SRTP is off, calls use plain RTP " +
                      "(srtp_over_plain = yes allows it)");
    else if (shared.srtp != SrtpMode::Off)
        e.m_log.Info(std::string("SRTP ") + srtpName + " (SDES keys over " + cfg.sipTransport + ")");
    // Name servers for a registrar given by name; none needed for an address.
    sa servers[4];
    uint32_t count = 4;
    char domain[64] = "";
    if (dns_srv_get(domain, sizeof domain, servers, &count) != 0) count = 0;
    int err = dnsc_alloc(&dns, nullptr, servers, count);
    if (err) {
        error = "the SIP stack has no resolver (" + ErrText(err) + ")";
        return false;
    }
    err = sip_alloc(&stack, dns, 32, 32, 32, "dial client", nullptr, this);
    if (err) {
        error = "the SIP stack does not start (" + ErrText(err) + ")";
        return false;
    }
    // The registrar's address as its host gives it; the addresses its answers come from
    // are added as they come.
    const std::string registrarAddress = ResolveIpv4(cfg.sipRegistrarHost);
    trust.AddProxy(registrarAddress);
    if (cfg.SipTls()) {
        tls = MakeRegistrarTls(cfg.sipRegistrarHost, cfg.tlsCaFile, error);
        if (!tls) return false;
        // Requests go to the address; the certificate must name the host as configured.
        e.m_config.sipRegistrarAddress = registrarAddress;
        trust.RefuseAllConnections();
    }
    sip_set_trace_handler(stack, onTrace);
    sip_set_accept_filter(stack, onAccept, this);
    err = AddTransport(local);
    if (err) {
        error = "cannot open the SIP port " + std::to_string(cfg.sipPort) + " on " + local + " (" + ErrText(err) + ")";
        return false;
    }
    // The screen first (after libre's own transactions), then the sessions, then OPTIONS.
    err = sip_listen(&screen, stack, true, onScreen, this);
    if (!err) err = sipsess_listen(&sock, stack, 32, onInvite, this);
    if (!err) err = sip_listen(&options, stack, true, onRequest, this);
    if (err) {
        error = "the SIP stack does not listen (" + ErrText(err) + ")";
        return false;
    }
    reg = std::make_unique<SipRegistration>(stack, e.m_config, e.m_log, e.m_account, e.m_engineThread, this);
    reg->OnPublicMove([this] { MoveCalls(false, "it cannot be offered from the new public address"); });
    reg->ReportTo(&e.m_link);
    reg->UseTls(tls);
    // The play file and the recordings' folder are checked once here: calls then go on with
    // silence, or unrecorded, rather than failing one by one.
    if (!cfg.playFile.empty()) {
        if (std::FILE* f = DuRezoviz::OpenFile(cfg.playFile, "rb")) {
            std::fclose(f);
        } else {
            e.m_log.Error("play_file " + SdkLog::Printable(cfg.playFile) + " cannot be read: calls send silence");
            e.m_config.playFile.clear();
        }
    }
    if (!cfg.recordDir.empty()) {
        std::error_code ec;
        std::filesystem::path dir = DuRezoviz::PathFromUtf8(cfg.recordDir);
        if (!std::filesystem::is_directory(dir, ec) && !std::filesystem::create_directories(dir, ec)) {
            e.m_log.Error("record_dir " + SdkLog::Printable(cfg.recordDir) + " cannot be made (" + ec.message() +
                          "): calls are not recorded");
            e.m_config.recordDir.clear();
        }
    }
    StartWatch();
    e.m_log.Info("SIP core started on " + (autoBind ? "auto (" + local + ")" : local) + ":" + std::to_string(sipPort) +
                 " (" + cfg.sipTransport + "), DTMF " +
                 (cfg.dtmfInfo ? "as SIP INFO" : "as RFC 2833 events"));
    return true;
}

// Leave politely, best effort: BYE (or CANCEL) for every call and an un-REGISTER put on the
// wire; the loop ends a moment later without waiting for the answers.
void SipEngine::Core::BeginStop() {
    DC_ASSERT_ON_THREAD(OnThread());
    std::vector<uint32_t> ids;
    for (auto& kv : calls) ids.push_back(kv.first);
    for (uint32_t id : ids) Release(id);
    spare.reset();
    const AccountStatus::State state = e.m_account.state();
    if (state == AccountStatus::State::Online || state == AccountStatus::State::Registering ||
        state == AccountStatus::State::LoggingOut)
        reg->Leave();
    reg->Forget();
    tmr_cancel(&deadline);
    tmr_start(&stopTimer, kShutdownFlushMs, onStopTimer, this);
}

void SipEngine::Core::Destroy() {
    DC_ASSERT_ON_THREAD(OnThread());
    tmr_cancel(&deadline);
    tmr_cancel(&stopTimer);
    tmr_cancel(&reaper);
    tmr_cancel(&netCheck);
    tmr_cancel(&netSettle);
    watch.reset();
    notifier.reset();
    std::vector<uint32_t> ids;
    for (auto& kv : calls) ids.push_back(kv.first);
    for (uint32_t id : ids) Release(id);
    for (auto& kv : rings) tmr_cancel(&kv.second->timer);
    rings.clear();
    spare.reset();
    for (sipsess* s : released) mem_deref(s);
    released.clear();
    reg.reset();  // forgets the registration
    options = static_cast<sip_lsnr*>(mem_deref(options));
    sock = static_cast<sipsess_sock*>(mem_deref(sock));
    screen = static_cast<sip_lsnr*>(mem_deref(screen));
    if (stack) sip_close(stack, true);
    stack = static_cast<struct sip*>(mem_deref(stack));
    dns = static_cast<dnsc*>(mem_deref(dns));
    tls = static_cast<struct tls*>(mem_deref(tls));
    shared.timerResolution.reset();
}

// The SIP port on address: on the port used before where it is free (sip_port, or the one
// the system gave the first time), else on any.
int SipEngine::Core::AddTransport(const std::string& address) {
    DC_ASSERT_ON_THREAD(OnThread());
    const enum sip_transp tp = e.m_config.SipTls()                 ? SIP_TRANSP_TLS
                               : e.m_config.sipTransport == "tcp" ? SIP_TRANSP_TCP
                                                                  : SIP_TRANSP_UDP;
    sa laddr;
    int err = sa_set_str(&laddr, address.c_str(), sipPort);
    // The TLS context goes as the extra argument (ignored for udp and tcp).
    if (!err) err = sip_transp_add(stack, tp, &laddr, tls);
    if (err && sipPort != 0 && e.m_config.sipPort == 0) {
        sa_set_port(&laddr, 0);
        err = sip_transp_add(stack, tp, &laddr, tls);
    }
    if (!err && sip_transp_laddr(stack, &laddr, tp, nullptr) == 0) sipPort = sa_port(&laddr);
    return err;
}

void SipEngine::Core::StartWatch() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (autoBind) {
        SipEngine* engine = &e;
        notifier = NetNotifier::Create([engine] { engine->NetworkChanged(); });
        if (!notifier->Notifies())
            e.m_log.Info("the system gives no notice of network changes: the address is checked every " +
                         std::to_string(kNetCheckMs / 1000) + " s");
    }
    char text[64] = "";
    (void)re_snprintf(text, sizeof text, "%j", &shared.address);
    watch = std::make_unique<AddressWatch>(*this, autoBind ? std::string(text) : std::string(), ReadClocks());
    tmr_start(&netCheck, kNetCheckMs, onNetCheck, this);
}

// The SIP port that a move could not open (the address went again at once, the port was
// taken): at the address in use now; the account registers from there once it is open.
void SipEngine::Core::RetryTransport() {
    DC_ASSERT_ON_THREAD(OnThread());
    sip_transp_flush(stack);
    if (AddTransport(watch->Bound()) != 0) return;
    noTransport = false;
    e.m_log.Info("SIP port open on " + watch->Bound());
    Reregister();
}

// A notice of the system: the probe comes once its burst has settled.
void SipEngine::Core::NetNoticed() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!tmr_isrunning(&netSettle)) tmr_start(&netSettle, kNetSettleMs, onNetSettled, this);
}

std::string SipEngine::Core::Probe() {
    DC_ASSERT_ON_THREAD(OnThread());
    const HwConfig& cfg = e.m_config;
    if (registrarIp.empty()) registrarIp = ResolveIpv4(cfg.sipRegistrarHost);
    if (registrarIp.empty()) return std::string();
    std::string local = LocalAddressToward(registrarIp, cfg.sipRegistrarPort);
    if (local.empty() && registrarIp != cfg.sipRegistrarHost) registrarIp.clear();  // a name: ask again next time
    return local;
}

// The local address toward the registrar changed: the SIP port moves to it, the account
// registers from there at once, the calls are offered anew with it (or end), and the next
// call's media are made again.
void SipEngine::Core::Moved(const std::string& from, const std::string& to) {
    DC_ASSERT_ON_THREAD(OnThread());
    e.m_log.Info("the local address toward the registrar changed from " + from + " to " + to +
                 ": SIP moves there");
    (void)sa_set_str(&shared.address, to.c_str(), 0);
    sip_transp_flush(stack);
    int err = AddTransport(to);
    noTransport = err != 0;
    if (err) e.m_log.Error("cannot open the SIP port on " + to + " (" + ErrText(err) + "): trying again");
    spare.reset();
    // The old contact goes (a registrar would try the dead address first), the new one comes.
    const AccountStatus::State state = e.m_account.state();
    if (reg && state != AccountStatus::State::Offline && state != AccountStatus::State::LoggingOut) reg->Leave();
    Reregister();
    MoveCalls(true, "it cannot move to the new address");
    KeepSpare(Online());
}

// The PC woke up at the same address: the registration may be gone, a call may have ended
// while it slept. The registrar and every far party are asked again.
void SipEngine::Core::Resumed() {
    DC_ASSERT_ON_THREAD(OnThread());
    e.m_log.Info("the PC woke up from sleep: registering again and checking the calls");
    Reregister();
    MoveCalls(false, "it cannot be checked after the sleep");
}

void SipEngine::Core::Reregister() {
    DC_ASSERT_ON_THREAD(OnThread());
    const AccountStatus::State state = e.m_account.state();
    if (reg && (state == AccountStatus::State::Online || state == AccountStatus::State::Lost ||
                state == AccountStatus::State::Registering))
        reg->Register(true);
}

// Each connected call is offered anew; one whose offer cannot be sent, or (moving) one not
// connected yet, ends with the network's cause (and its end is reported like any other).
// One whose far party does not answer the offer, or no longer knows the call, is closed by
// its session (Closed).
void SipEngine::Core::MoveCalls(bool moving, const char* why) {
    DC_ASSERT_ON_THREAD(OnThread());
    std::vector<uint32_t> ids;
    for (auto& kv : calls) ids.push_back(kv.first);
    for (uint32_t id : ids) {
        SipCall* c = Find(id);
        if (!c) continue;
        CallRec now;
        if (!moving && (!e.GetCall(id, now) || now.state != CAAS_CALL_STATE_CONNECTED)) continue;
        int err = c->Reoffer();
        if (!err) {
            e.m_log.Info("call " + std::to_string(id) + " offered anew (re-INVITE)");
            continue;
        }
        CallRec rec;
        if (e.GetCall(id, rec)) {
            e.m_log.Error("call " + std::to_string(id) + " ended: " + why +
                          (err == EINVAL ? " (not connected yet)" : " (" + ErrText(err) + ")"));
            e.EndCall(id, CAAS_CAUSE_NET_LOST);
        }
        Release(id);
    }
}

void SipEngine::Core::ArmDeadline(int ms) {
    DC_ASSERT_ON_THREAD(OnThread());
    tmr_start(&deadline, static_cast<uint64_t>(ms > 0 ? ms : 0), onDeadline, this);
}

// The requests queued by the callers' threads, woken through the message queue.
void SipEngine::Core::RunRequests() {
    DC_ASSERT_ON_THREAD(OnThread());
    for (Request& r : e.TakeRequests()) {
        if (stopping) continue;
        if (r.kind == Request::Stop) {
            stopping = true;
            BeginStop();
            continue;
        }
        e.Dispatch(r);
    }
}

// ---- The calls' signalling -------------------------------------------------------------

// Lets go of a call: its media at once, its session (BYE, CANCEL, or the decline given for
// an unanswered invitation; 486 without one) on the next pass of the loop.
void SipEngine::Core::Release(uint32_t id, uint16_t declineCode) {
    DC_ASSERT_ON_THREAD(OnThread());
    auto it = calls.find(id);
    if (it == calls.end()) return;
    std::unique_ptr<SipCall> c = std::move(it->second);
    calls.erase(it);
    StopRing(id);
    c->StopMedia();
    if (sipsess* sess = c->TakeSession()) {
        if (declineCode) (void)sipsess_reject(sess, declineCode, declineCode == 480 ? "Temporarily Unavailable" : "Decline", nullptr);
        released.push_back(sess);
        tmr_start(&reaper, 0, onReap, this);
    }
    // Its RTP port (perhaps the only one of rtp_ports) is free now: the next call's media.
    c.reset();
    KeepSpare(Online());
}

std::unique_ptr<SipCall> SipEngine::Core::OpenCall(uint32_t id, std::string& error) {
    DC_ASSERT_ON_THREAD(OnThread());
    std::unique_ptr<SipCall> c = std::move(spare);
    if (!c) return SipCall::Open(shared, *this, id, error);
    c->SetId(id);
    return c;
}

void SipEngine::Core::KeepSpare(bool online) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!online || stopping) {
        spare.reset();
        return;
    }
    if (spare) return;
    std::string error;
    spare = SipCall::Open(shared, *this, 0, error);  // when it fails, the call tries again itself
}

void SipEngine::Core::Closed(SipCall& c, int err, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    const uint32_t id = c.Id();
    CallRec rec;
    if (e.GetCall(id, rec) && err == EPROTO && !c.SdpRefusal().empty()) {
        // Its answer (in a 200, which libre acknowledged, or in an ACK) has SDP we cannot
        // use: libre sent BYE.
        e.m_log.Error("call " + std::to_string(id) + " ended: the far party answered with SDP we cannot use (" +
                      c.SdpRefusal() + "); BYE sent");
        e.EndCall(id, CAAS_CAUSE_OTHER);
    } else if (e.GetCall(id, rec)) {
        std::string why = msg ? " (" + std::to_string(msg->scode) + " " + SdkLog::Printable(PlText(msg->reason)) + ")"
                              : err && err != ECONNRESET ? " (" + ErrText(err) + ")" : std::string();
        e.m_log.Info("call " + std::to_string(id) + " ended by the far end or the network" + why);
        e.EndCall(id, causeOf(err, msg));
    }
    Release(id);
}

// The far party went quiet: the call ends as if it had hung up, but with a BYE of ours and
// the network's cause.
void SipEngine::Core::MediaTimedOut(SipCall& c) {
    DC_ASSERT_ON_THREAD(OnThread());
    const uint32_t id = c.Id();
    CallRec rec;
    if (e.GetCall(id, rec)) {
        const int ms = e.m_config.rtpTimeoutMs;
        std::string seconds = std::to_string(ms / 1000);
        if (ms % 1000) seconds += "." + std::to_string(1000 + ms % 1000).substr(1);
        e.m_log.Error("call " + std::to_string(id) + " ended: no audio (RTP) from the far party for " + seconds +
                      " s");
        e.EndCall(id, CAAS_CAUSE_NET_LOST);
    }
    Release(id);
}

void SipEngine::Core::OnIncoming(const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    std::string number = PlText(msg->from.uri.user);
    if (stopping || !Online()) {
        (void)sip_treply(nullptr, stack, msg, 480, "Temporarily Unavailable");
        return;
    }
    if (e.CallsFull()) {  // before a socket is opened for it
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " declined: too many calls");
        (void)sip_treply(nullptr, stack, msg, 486, "Busy Here");
        return;
    }
    std::string error;
    // The spare too: where rtp_ports has one port, it holds it.
    std::unique_ptr<SipCall> c = OpenCall(0, error);
    if (!c) {
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " declined: " + error);
        (void)sip_treply(nullptr, stack, msg, 500, "Server Internal Error");
        return;
    }
    bool offered = msg->mb && mbuf_get_left(msg->mb) > 0;
    if (offered && !c->ReadSdp(msg, true)) {
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " refused (488), its SDP: " +
                      c->SdpRefusal());
        c.reset();
        (void)sip_treply(nullptr, stack, msg, 488, "Not Acceptable Here");
        return;
    }
    // The number the dial server gets: a dialable one, else "anonymous" (CallerNumber.h).
    const media::CallerCheck caller = media::CheckCaller(number);
    if (caller.replaced)
        e.m_log.Error("incoming call: the caller's number \"" + SdkLog::Printable(number, 100) +
                      "\" is not a number; reported as " + caller.number);
    c->SetId(e.AddIncomingCall(std::string(), caller.number));
    if (c->Id() == 0) {
        c.reset();
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " declined: too many calls");
        (void)sip_treply(nullptr, stack, msg, 486, "Busy Here");
        return;
    }
    const uint32_t id = c->Id();
    int err = c->Accept(sock, msg, User(), reg->Credentials());
    if (err) {
        c.reset();
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " not taken: " + ErrText(err));
        (void)sip_treply(nullptr, stack, msg, 500, "Server Internal Error");
        CallRec gone;
        if (e.GetCall(id, gone)) e.EndCall(id, CAAS_CAUSE_OTHER);
        return;
    }
    e.SetSipCallId(id, c->SipCallId());
    calls[id] = std::move(c);
    StartRing(id);
    e.m_log.Info("call " + std::to_string(id) + " from " + SdkLog::Printable(number) + e.CallTag(id));
    e.ReportCall(id, CAAS_CALL_STATE_INCOMING, CAAS_CAUSE_NONE);
    KeepSpare(Online());
}

// ---- Ringing and the screen of what comes in ----------------------------------------------

void SipEngine::Core::StartRing(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (e.m_config.ringTimeoutMs <= 0) return;
    auto ring = std::make_unique<Ring>();
    ring->core = this;
    ring->id = id;
    tmr_init(&ring->timer);
    tmr_start(&ring->timer, static_cast<uint64_t>(e.m_config.ringTimeoutMs), onRing, ring.get());
    rings[id] = std::move(ring);
}

void SipEngine::Core::StopRing(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    auto it = rings.find(id);
    if (it == rings.end()) return;
    tmr_cancel(&it->second->timer);
    rings.erase(it);
}

// Nobody answered: the call ends as if its caller had given up (its end reported the same
// way), and the caller hears 480.
void SipEngine::Core::RingTimedOut(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    rings.erase(id);  // libre is done with the timer: it lets go of it before the handler
    CallRec rec;
    if (!e.GetCall(id, rec) || rec.accepted || rec.state != CAAS_CALL_STATE_INCOMING) return;
    const int ms = e.m_config.ringTimeoutMs;
    std::string seconds = std::to_string(ms / 1000);
    if (ms % 1000) seconds += "." + std::to_string(1000 + ms % 1000).substr(1);
    e.m_log.Error("call " + std::to_string(id) + " ended: not answered within " + seconds + " s (480)");
    e.EndCall(id, CAAS_CAUSE_NO_ANSWER);
    Release(id, 480);
}

namespace {

// Whether a request can be answered at all: the headers an answer copies, and a body as
// long as its Content-Length says (libre frames a datagram by its end, not by that).
bool Answerable(const sip_msg* msg) {
    if (!pl_isset(&msg->via.sentby) || !pl_isset(&msg->cseq.met) || !pl_isset(&msg->callid) ||
        !pl_isset(&msg->from.auri) || !pl_isset(&msg->to.auri))
        return false;
    if (!pl_isset(&msg->clen)) return true;
    for (size_t i = 0; i < msg->clen.l; ++i)
        if (msg->clen.p[i] < '0' || msg->clen.p[i] > '9') return false;
    return msg->clen.l <= 9 && pl_u32(&msg->clen) <= mbuf_get_left(msg->mb);
}

}  // namespace

bool SipEngine::Core::Screen(const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    RequestFacts r;
    char text[64] = "";
    r.method = PlText(msg->met);
    (void)re_snprintf(text, sizeof text, "%j", &msg->src);
    r.source = text;
    (void)re_snprintf(text, sizeof text, "%J", &msg->src);
    r.from = text;
    r.user = PlText(msg->uri.user);
    r.inDialog = pl_isset(&msg->to.tag);
    r.answerable = Answerable(msg);
    if (r.inDialog && !trust.IsProxy(r.source)) {
        for (const auto& kv : calls) {
            const sipsess* s = kv.second->Session();
            const sip_dialog* d = s ? sipsess_dialog(s) : nullptr;
            if (d && sip_dialog_cmp(d, msg)) r.knownDialog = true;
        }
    }
    if (trust.Account() != User()) trust.SetAccount(User());
    std::vector<std::string> log;
    const Verdict v = trust.Screen(r, tmr_jiffies(), log);
    LogTrust(log);
    if (v == Verdict::Serve) return false;
    if (v == Verdict::Refuse) (void)sip_reply(stack, msg, 403, "Forbidden");  // no transaction kept
    e.m_refused.store(trust.Refused(), std::memory_order_relaxed);
    e.m_dropped.store(trust.Dropped(), std::memory_order_relaxed);
    return true;
}

bool SipEngine::Core::AcceptConnection(const sa* peer) {
    DC_ASSERT_ON_THREAD(OnThread());
    char ip[64] = "", from[64] = "";
    (void)re_snprintf(ip, sizeof ip, "%j", peer);
    (void)re_snprintf(from, sizeof from, "%J", peer);
    std::vector<std::string> log;
    const bool ok = trust.AcceptConnection(ip, from, tmr_jiffies(), log);
    LogTrust(log);
    e.m_refused.store(trust.Refused(), std::memory_order_relaxed);
    return ok;
}

bool SipEngine::Core::MayAnswer(const std::string& realm, bool registering) {
    DC_ASSERT_ON_THREAD(OnThread());
    char ip[64] = "";
    if (heard) (void)re_snprintf(ip, sizeof ip, "%j", &heardFrom);
    std::vector<std::string> log;
    const bool ok = trust.MayAnswer(realm, ip, registering, log);
    LogTrust(log);
    return ok;
}

void SipEngine::Core::LogTrust(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) e.m_log.Error(line);
}

void SipEngine::Core::PlaceCall(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    CallRec rec;
    if (!e.GetCall(id, rec)) return;  // hung up before it was placed
    const std::string& number = rec.number;
    if (!IsDialable(number)) {
        e.m_log.Error("call " + std::to_string(id) + " not placed: bad number \"" + SdkLog::Printable(number) + "\"");
        e.EndCall(id, CAAS_CAUSE_BAD_NUMBER);
        return;
    }
    if (!Online()) {
        e.m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: not online");
        e.EndCall(id, CAAS_CAUSE_OFFLINE);
        return;
    }
    if (e.NotPlacedWhenFull(id, number)) return;
    std::string error;
    std::unique_ptr<SipCall> c = OpenCall(id, error);
    mbuf* offer = nullptr;
    if (c && c->Offer(&offer) != 0) error = "no SDP offer";
    if (!c || !offer) {
        c.reset();
        e.m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: " + error);
        e.EndCall(id, CAAS_CAUSE_OTHER);
        return;
    }
    // The outbound proxy goes first as a loose route (libre adds ";lr").
    const HwConfig& cfg = e.m_config;
    std::string to = SipUri(cfg, number), from = SipUri(cfg, User()), route = SipProxyUri(cfg);
    SipCall* raw = c.get();
    calls[id] = std::move(c);
    int err = raw->Connect(sock, to, from, User(), route, offer, reg->Credentials());
    mem_deref(offer);
    if (!err) e.SetSipCallId(id, raw->SipCallId());
    e.m_log.Info("call " + std::to_string(id) + " to " + number + e.CallTag(id));  // after the INVITE left: off its path
    if (err) {
        e.m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: " + ErrText(err));
        e.EndCall(id, CAAS_CAUSE_OTHER);
        Release(id);
        return;
    }
    e.ReportCall(id, CAAS_CALL_STATE_CALLING, CAAS_CAUSE_NONE);
    KeepSpare(Online());  // the INVITE has left: ready the next call's media now
}

void SipEngine::Core::Answer(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!e.MarkAccepted(id)) return;
    SipCall* c = Find(id);
    if (!c || !c->HasSession()) return;
    StopRing(id);
    e.m_log.Info("call " + std::to_string(id) + " answered" + e.CallTag(id));
    int err = c->Answer();
    if (err) {
        e.m_log.Error("call " + std::to_string(id) + ": the answer cannot be sent (" + ErrText(err) + ")");
        e.EndCall(id, CAAS_CAUSE_OTHER);
        Release(id);
    }
}

void SipEngine::Core::HangUp(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    CallRec rec;
    if (!e.GetCall(id, rec)) return;
    e.m_log.Info("call " + std::to_string(id) + " hung up here");
    const int cause = TermCause(rec);
    e.EndCall(id, cause);
    Release(id, cause == CAAS_CAUSE_REJECTED ? 603 : 0);
}

void SipEngine::Core::SendDtmf(uint32_t id, char digit) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (SipCall* c = Find(id)) c->SendDtmf(digit);
}

void SipEngine::Core::Progress(SipCall& c, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    if ((msg->scode == 180 || msg->scode == 183) &&
        e.MoveCall(c.Id(), CAAS_CALL_STATE_ALERTING, [](const CallRec& r) { return r.state == CAAS_CALL_STATE_CALLING; }))
        e.ReportCall(c.Id(), CAAS_CALL_STATE_ALERTING, CAAS_CAUSE_NONE);
}

void SipEngine::Core::Established(SipCall& c) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!e.MoveCall(c.Id(), CAAS_CALL_STATE_CONNECTED,
                    [](const CallRec& r) { return r.state != CAAS_CALL_STATE_CONNECTED; }))
        return;
    e.m_log.Info("call " + std::to_string(c.Id()) + " connected" + e.CallTag(c.Id()));
    e.ReportCall(c.Id(), CAAS_CALL_STATE_CONNECTED, CAAS_CAUSE_NONE);
}

// ---- The engine ------------------------------------------------------------------------

namespace {

AccountSettings AccountOf(const HwConfig& config) {
    AccountSettings a;
    a.peer = "registrar";
    a.retryText = "registering again";
    a.reconnectMs = config.reconnectIntervalMs;
    a.retryMaxMs = config.registerRetryMaxMs;
    a.unregisterMs = config.unregisterTimeoutMs;
    // A REGISTER transaction is libre's: its own time-out is far longer than ours.
    a.timesAttempts = true;
    a.attemptTimeoutMs = config.registerTimeoutMs;
    return a;
}

}  // namespace

SipEngine::SipEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log)
    : EngineBase(config, events, log, kMaxSipCalls, AccountOf(config)) {}

SipEngine::~SipEngine() { Stop(); }

void SipEngine::Status(EngineStatus& out) {
    EngineBase::Status(out);
    out.refusedRequests = RefusedRequests();
    out.droppedRequests = DroppedRequests();
    for (EngineCallStatus& c : out.calls) {
        media::CallFigures f;
        if (!m_figures.Get(c.id, f) || f.durationMs == 0) continue;
        c.hasQuality = true;
        c.sent = f.sent;
        c.received = f.receive.received;
        c.lost = f.receive.lost;
        c.late = f.receive.late;
        c.lossPercent = f.lossPercent;
        c.jitterMs = f.jitterMs;
        c.rttKnown = f.rttKnown;
        c.rttMs = f.rttMs;
        c.mos = f.mos;
        c.r = f.r;
    }
}

bool SipEngine::Start(std::string& error) {
    if (m_thread.joinable()) return true;
    // The stack is made on the engine thread (libre's objects belong to the thread that
    // runs their loop); Start waits for the outcome.
    auto created = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = created->get_future();
    bool started = StartThread(
        [this, created] {
            std::string why;
            if (!initLibre(m_log, why)) {
                created->set_value(why);
                return;
            }
            (void)re_thread_init();  // a loop of this thread's own (where libre has threads)
            m_core = std::make_unique<Core>(*this);
            mqueue* wake = nullptr;
            bool ok = m_core->Create(why);
            if (ok && mqueue_alloc(&wake, onWake, m_core.get()) != 0) {
                ok = false;
                why = "the SIP engine cannot be woken";
            }
            if (!ok) {
                m_core->Destroy();
                m_core.reset();
                mem_deref(wake);
                re_thread_close();
                (void)fd_setsize(0);
                created->set_value(why.empty() ? "cannot create the SIP core" : why);
                return;
            }
            {
                MutexLock lock(m_wakeMutex);
                m_wake = wake;
            }
            created->set_value(std::string());
            // The sound devices there are, for the administrator who names them (audio_in,
            // audio_out); once, before the loop, when calls use the sound card.
            if (m_config.audio == "device") {
                media::AudioConfig ac;
                ac.inDevice = m_config.audioIn;
                ac.outDevice = m_config.audioOut;
                media::LogSoundDevices(ac, m_log, *media::PortAudioSystem());
            }
            (void)mqueue_push(wake, 0, nullptr);  // requests queued before the loop ran
            int err = re_main(nullptr);
            if (err) m_log.Error("the SIP loop ended: " + ErrText(err));
            {
                MutexLock lock(m_wakeMutex);
                m_wake = nullptr;
            }
            m_core->Destroy();
            m_core.reset();
            mem_deref(wake);
            (void)fd_setsize(0);
            re_thread_close();
            m_log.Info("engine stopped");
        },
        error);
    if (!started) return false;
    error = outcome.get();
    if (!error.empty()) {
        m_thread.join();  // the thread ends by itself; Stop then has nothing to do
        return false;
    }
    return true;
}

void SipEngine::Wake() {
    MutexLock lock(m_wakeMutex);
    if (m_wake) (void)mqueue_push(m_wake, kWakeRequests, nullptr);
}

void SipEngine::NetworkChanged() {
    MutexLock lock(m_wakeMutex);
    if (m_wake) (void)mqueue_push(m_wake, kWakeNetwork, nullptr);
}

void SipEngine::CallEnding(uint32_t id) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (!m_core) return;
    auto it = m_core->calls.find(id);
    if (it != m_core->calls.end() && it->second) it->second->EndFigures();
}

void SipEngine::SystemResumed() {
    MutexLock lock(m_wakeMutex);
    if (m_wake) (void)mqueue_push(m_wake, kWakeResumed, nullptr);
}

// The account's link is the registration client's; its timer is the engine's.
void SipEngine::Register(bool again) {
    if (m_core->reg) m_core->reg->Register(again);
}
bool SipEngine::Unregister() { return m_core->reg && m_core->reg->Unregister(); }
void SipEngine::Leave() {
    if (m_core->reg) m_core->reg->Leave();
}
void SipEngine::Forget() {
    if (m_core->reg) m_core->reg->Forget();
}
void SipEngine::ArmTimer(int ms) { m_core->ArmDeadline(ms); }
void SipEngine::DisarmTimer() { tmr_cancel(&m_core->deadline); }
void SipEngine::DoCall(uint32_t id) { m_core->PlaceCall(id); }
void SipEngine::DoAccept(uint32_t id) { m_core->Answer(id); }
void SipEngine::DoTerm(uint32_t id) { m_core->HangUp(id); }
void SipEngine::DoDtmf(uint32_t id, char digit) { m_core->SendDtmf(id, digit); }
// Its end was reported before (DropCalls): only the session is let go of.
void SipEngine::HangUpDropped(uint32_t id) { m_core->Release(id); }

void SipEngine::StatusChanged(int oldStatus, int newStatus, int reason, const std::string& why) {
    EngineBase::StatusChanged(oldStatus, newStatus, reason, why);
    if (m_core) m_core->KeepSpare(newStatus == CAAS_STATUS_ONLINE);
}

}  // namespace caas
