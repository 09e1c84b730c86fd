#include "caas/sip/SipEngine.h"

#include <re.h>
#define DEBUG_MODULE "sip"
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "caas/caas.h"
#include "caas/sip/Media.h"
#include "framework/FilePath.h"

namespace caas {

namespace {

// At shut-down: how long the un-REGISTER and the BYEs are given to leave.
const uint64_t kShutdownFlushMs = 300;
// The media tick.
const uint64_t kTickMs = 20;
// The payload type we offer for telephone events.
const int kTelevPt = 101;
// Challenges answered per REGISTER; one more means the credentials are wrong.
const int kMaxAuthRounds = 2;
// Bounds of the expiry the registrar may ask for (423).
const uint32_t kMaxExpires = 86400;

// libre's own warnings go to the SDK log. Its debug output is process-wide; the SDK log
// outlives every engine.
std::atomic<SdkLog*> g_sdkLog{nullptr};

void onLibreLog(int level, const char* p, size_t len, void*) {
    SdkLog* log = g_sdkLog.load();
    if (!log || !p || level > DBG_WARNING) return;
    while (len > 0 && (p[len - 1] == '\n' || p[len - 1] == '\r')) --len;
    log->Error("libre: " + SdkLog::Printable(std::string(p, len), 400));
}

// libre's process-wide start: its socket layer (WSAStartup on Windows) and its log.
bool initLibre(SdkLog& log, std::string& error) {
    static std::once_flag once;
    static int result = 0;
    g_sdkLog.store(&log);
    std::call_once(once, [] {
        result = libre_init();
        dbg_init(DBG_WARNING, DBG_NONE);
        dbg_handler_set(onLibreLog, nullptr);
    });
    if (result != 0) error = "the SIP stack does not start (error " + std::to_string(result) + ")";
    return result == 0;
}

std::string plText(const pl& p) { return p.p ? std::string(p.p, p.l) : std::string(); }

std::string errText(int err) {
    char buf[128];
    const char* s = str_error(err, buf, sizeof buf);
    return s ? s : std::to_string(err);
}

// A number that goes into a SIP URI as its user part as it is: letters, digits and
// "+-_.*". Anything else (';', '@', ':', '?', blanks...) could change where the call goes.
bool isDialable(const std::string& number) {
    if (number.empty() || number.size() > 64) return false;
    for (char ch : number)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string("+-_.*").find(ch) == std::string::npos)
            return false;
    return true;
}

// The status reason of a failed registration, from the registrar's status code (0: no
// answer at all).
int reasonOf(int code) {
    if (code == 401 || code == 403 || code == 407) return CAAS_REASON_REFUSED;
    if (code == 0 || code == 408 || code == 503) return CAAS_REASON_UNREACHABLE;
    return CAAS_REASON_PROTOCOL;
}

// How a call that the far end or the network ended ends for us.
int causeOf(int err, const sip_msg* msg) {
    if (msg && msg->scode >= 300) {
        switch (msg->scode) {
        case 486:
        case 600: return CAAS_CAUSE_BUSY;
        case 603:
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

struct SipEngine::Core {
    struct Call {
        Core* core = nullptr;
        uint32_t id = 0;
        sipsess* sess = nullptr;
        struct rtp_sock* rtp = nullptr;
        sdp_session* sdp = nullptr;
        sdp_media* media = nullptr;
        telev* tel = nullptr;
        mbuf* out = nullptr;
        tmr tick{};
        bool running = false;  // the media tick runs
        uint64_t tickStart = 0, ticks = 0;
        media::Codec codec = media::Codec::Pcmu;
        int remoteTelevPt = -1;
        sa raddr{};
        bool canSend = false;
        uint32_t ts = 0, eventTs = 0;
        std::unique_ptr<media::AudioEndpoint> audio;
        media::JitterBuffer jitter;
    };

    explicit Core(SipEngine& engine) : e(engine) {
        tmr_init(&deadline);
        tmr_init(&refresh);
        tmr_init(&stopTimer);
        tmr_init(&reaper);
    }

    SipEngine& e;
    sip* stack = nullptr;
    sipsess_sock* sock = nullptr;
    sip_lsnr* options = nullptr;
    dnsc* dns = nullptr;
    sa bind{};

    // The registration (the account's status is e.m_account's).
    sip_dialog* regDialog = nullptr;
    sip_auth* regAuth = nullptr;
    struct sip_request* regRequest = nullptr;
    uint32_t regExpires = 0;  // what the REGISTER on its way asks for
    std::string lastContact;  // the contact of the last REGISTER sent
    int authRounds = 0;
    tmr deadline{};  // the account's timer
    tmr refresh{};   // the next refresh while online

    // Calls, each until its end is reported and its session let go of.
    std::map<uint32_t, std::unique_ptr<Call>> calls;
    std::vector<sipsess*> released;  // sessions to free on the next pass of the loop
    tmr reaper{};
    int mediaRunning = 0;
    std::unique_ptr<media::TimerResolution> timerResolution;  // while any media runs

    tmr stopTimer{};

    bool OnThread() const { return e.m_engineThread.IsCurrent(); }
    AccountStatus& Account() { return e.m_account; }
    bool Online() const { return e.m_account.state() == AccountStatus::State::Online; }
    const std::string& User() const { return e.m_account.Account(); }
    // The account's credentials for a challenge (libre frees them).
    int Credentials(char** user, char** pass) {
        int err = str_dup(user, e.m_account.Account().c_str());
        if (!err) err = str_dup(pass, e.m_account.Password().c_str());
        return err;
    }
    std::string Uri(const std::string& user) const { return "sip:" + user + "@" + e.m_config.sipDomain; }
    std::string ProxyUri() const {
        return "sip:" + e.m_config.sipRegistrarHost + ":" + std::to_string(e.m_config.sipRegistrarPort) +
               ";transport=" + e.m_config.sipTransport;
    }

    bool Create(std::string& error);
    void Destroy();
    void BeginStop();

    // Registration.
    void ArmDeadline(int ms);
    void Register(bool again);
    bool NewRegistration();
    void DropRegistration();
    bool SendRegister(uint32_t expires);
    void UnregisterAndForget();
    void Refresh() { SendRegister(static_cast<uint32_t>(e.m_config.registerExpiresS)); }
    void OnRegisterAnswer(int err, const sip_msg* msg);
    void OnRegistered(const sip_msg* msg);
    void RegisterFailed(int code, const std::string& answer);

    // Calls.
    Call* Find(uint32_t id) {
        auto it = calls.find(id);
        return it == calls.end() ? nullptr : it->second.get();
    }
    std::unique_ptr<Call> NewCall(uint32_t id, std::string& error);
    bool ReadSdp(Call& c, const sip_msg* msg, bool offer);
    void StartMedia(Call& c);
    void StopMedia(Call& c);
    void Tick(Call& c);
    void Release(uint32_t id, uint16_t declineCode = 0);
    void OnIncoming(const sip_msg* msg);
    void OnClosed(Call& c, int err, const sip_msg* msg);
    void Progress(Call& c, const sip_msg* msg);
    void Established(Call& c);
    void RunRequests();
    bool stopping = false;
    void PlaceCall(uint32_t id);
    void Answer(uint32_t id);
    void HangUp(uint32_t id);
    void SendDtmf(uint32_t id, char digit);
    std::string RecordFile(uint32_t id) const;
};


namespace {

using Core = SipEngine::Core;
using Call = SipEngine::Core::Call;

// ---- libre's callbacks: all on the engine thread, inside its loop -----------------------

void onWake(int, void*, void* arg);
int onCredentials(char** user, char** pass, const char*, void* arg) {
    return static_cast<Core*>(arg)->Credentials(user, pass);
}
void onDeadline(void* arg) { static_cast<Core*>(arg)->Account().Timer(); }
void onRefresh(void* arg);
void onStopTimer(void*) { re_cancel(); }

int onRegisterSend(enum sip_transp tp, const sa* src, const sa*, mbuf* mb, void* arg);
void onRegisterAnswer(int err, const sip_msg* msg, void* arg) { static_cast<Core*>(arg)->OnRegisterAnswer(err, msg); }

bool onRequest(const sip_msg* msg, void* arg);
void onInvite(const sip_msg* msg, void* arg) { static_cast<Core*>(arg)->OnIncoming(msg); }

int onOffer(mbuf** descp, const sip_msg* msg, void* arg);
int onAnswer(const sip_msg* msg, void* arg);
void onProgress(const sip_msg* msg, void* arg);
void onEstablished(const sip_msg* msg, void* arg);
void onInfo(sip* stack, const sip_msg* msg, void* arg);
void onClosed(int err, const sip_msg* msg, void* arg);
void onInfoAnswer(int err, const sip_msg* msg, void* arg);
void onRtp(const sa* src, const rtp_header* hdr, mbuf* mb, void* arg);
void onTick(void* arg) {
    Call* c = static_cast<Call*>(arg);
    c->core->Tick(*c);
}
void onReap(void* arg);

}  // namespace

// ---- Start and stop --------------------------------------------------------------------

bool SipEngine::Core::Create(std::string& error) {
    DC_ASSERT_ON_THREAD(OnThread());
    const HwConfig& cfg = e.m_config;
    if (sa_set_str(&bind, cfg.sipBind.c_str(), static_cast<uint16_t>(cfg.sipPort)) != 0) {
        error = "sip_bind " + cfg.sipBind + " is not an IPv4 address";
        return false;
    }
    // Name servers for a registrar given by name; none needed for an address.
    sa servers[4];
    uint32_t count = 4;
    char domain[64] = "";
    if (dns_srv_get(domain, sizeof domain, servers, &count) != 0) count = 0;
    int err = dnsc_alloc(&dns, nullptr, servers, count);
    if (err) {
        error = "the SIP stack has no resolver (" + errText(err) + ")";
        return false;
    }
    err = sip_alloc(&stack, dns, 32, 32, 32, "dial client", nullptr, nullptr);
    if (err) {
        error = "the SIP stack does not start (" + errText(err) + ")";
        return false;
    }
    err = sip_transp_add(stack, cfg.sipTransport == "tcp" ? SIP_TRANSP_TCP : SIP_TRANSP_UDP, &bind);
    if (err) {
        error = "cannot open the SIP port " + std::to_string(cfg.sipPort) + " on " + cfg.sipBind + " (" +
                errText(err) + ")";
        return false;
    }
    err = sipsess_listen(&sock, stack, 32, onInvite, this);
    if (!err) err = sip_listen(&options, stack, true, onRequest, this);
    if (err) {
        error = "the SIP stack does not listen (" + errText(err) + ")";
        return false;
    }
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
    e.m_log.Info("SIP core started on " + cfg.sipBind + " (" + cfg.sipTransport + "), DTMF " +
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
    const AccountStatus::State state = Account().state();
    if (state == AccountStatus::State::Online || state == AccountStatus::State::Registering ||
        state == AccountStatus::State::LoggingOut)
        UnregisterAndForget();
    DropRegistration();
    tmr_cancel(&deadline);
    tmr_start(&stopTimer, kShutdownFlushMs, onStopTimer, this);
}

void SipEngine::Core::Destroy() {
    DC_ASSERT_ON_THREAD(OnThread());
    tmr_cancel(&deadline);
    tmr_cancel(&refresh);
    tmr_cancel(&stopTimer);
    tmr_cancel(&reaper);
    std::vector<uint32_t> ids;
    for (auto& kv : calls) ids.push_back(kv.first);
    for (uint32_t id : ids) Release(id);
    for (sipsess* s : released) mem_deref(s);
    released.clear();
    DropRegistration();
    options = static_cast<sip_lsnr*>(mem_deref(options));
    sock = static_cast<sipsess_sock*>(mem_deref(sock));
    if (stack) sip_close(stack, true);
    stack = static_cast<sip*>(mem_deref(stack));
    dns = static_cast<dnsc*>(mem_deref(dns));
    timerResolution.reset();
}

// ---- Registration ----------------------------------------------------------------------

void SipEngine::Core::ArmDeadline(int ms) {
    tmr_start(&deadline, static_cast<uint64_t>(ms > 0 ? ms : 0), onDeadline, this);
}

// An attempt: a new registration (address, dialog, credentials), or on a re-registration
// another REGISTER on the one there is. A first attempt that cannot start fails at once.
void SipEngine::Core::Register(bool again) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (again) {
        SendRegister(static_cast<uint32_t>(e.m_config.registerExpiresS));
        return;
    }
    const std::string& account = User();
    if (!isDialable(account) || !NewRegistration()) {
        Account().AttemptFailed(CAAS_REASON_PROTOCOL, "the account address cannot be built");
        return;
    }
    e.m_log.Info("registering " + SdkLog::Printable(Uri(account)) + " at " + e.m_config.sipRegistrarHost + ":" +
                 std::to_string(e.m_config.sipRegistrarPort));
    if (!SendRegister(static_cast<uint32_t>(e.m_config.registerExpiresS)))
        Account().AttemptFailed(CAAS_REASON_UNREACHABLE, "the REGISTER cannot be sent");
}

// A dialog of its own for the account's REGISTERs (one Call-ID, rising CSeq), and the
// credentials that answer the registrar's challenge.
bool SipEngine::Core::NewRegistration() {
    DC_ASSERT_ON_THREAD(OnThread());
    DropRegistration();
    std::string aor = Uri(User());
    if (sip_dialog_alloc(&regDialog, ProxyUri().c_str(), aor.c_str(), nullptr, aor.c_str(), nullptr, 0) != 0)
        return false;
    if (sip_auth_alloc(&regAuth, onCredentials, this, false) != 0) {
        DropRegistration();
        return false;
    }
    return true;
}

// Forgets the registration without un-registering (that, where wanted, was done before);
// an answer still on its way is dropped.
void SipEngine::Core::DropRegistration() {
    regRequest = static_cast<struct sip_request*>(mem_deref(regRequest));
    regDialog = static_cast<sip_dialog*>(mem_deref(regDialog));
    regAuth = static_cast<sip_auth*>(mem_deref(regAuth));
    tmr_cancel(&refresh);
}

bool SipEngine::Core::SendRegister(uint32_t expires) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!regDialog) return false;
    regRequest = static_cast<struct sip_request*>(mem_deref(regRequest));  // an older one goes unanswered
    regExpires = expires;
    authRounds = 0;
    sip_auth_reset(regAuth);
    int err = sip_drequestf(&regRequest, stack, true, "REGISTER", regDialog, 0, regAuth, onRegisterSend,
                            onRegisterAnswer, this, "Expires: %u\r\nContent-Length: 0\r\n\r\n", expires);
    if (err) {
        e.m_log.Error("REGISTER not sent: " + errText(err));
        return false;
    }
    return true;
}

namespace {

int onRegisterSend(enum sip_transp tp, const sa* src, const sa*, mbuf* mb, void* arg) {
    auto* core = static_cast<Core*>(arg);
    char contact[256];
    if (re_snprintf(contact, sizeof contact, "<sip:%s@%J%s>", core->User().c_str(), src, sip_transp_param(tp)) < 0)
        return ENOMEM;
    core->lastContact = contact;
    return mbuf_printf(mb, "Contact: %s\r\n", contact);
}

}  // namespace

// An un-REGISTER of the contact registered last that nobody waits for (the account is
// being replaced, or the engine stops): it answers the registrar's challenge with the
// credentials it was sent with, then lets go of itself.
namespace {
struct Farewell {
    sip* stack = nullptr;
    sip_dialog* dialog = nullptr;
    sip_auth* auth = nullptr;
    struct sip_request* request = nullptr;
    std::string contact, user, password;
    int rounds = 0;

    ~Farewell() {
        mem_deref(auth);
        mem_deref(dialog);
    }
    static int Credentials(char** u, char** p, const char*, void* arg) {
        auto* f = static_cast<Farewell*>(arg);
        int err = str_dup(u, f->user.c_str());
        if (!err) err = str_dup(p, f->password.c_str());
        return err;
    }
    bool Send() {
        return sip_drequestf(&request, stack, true, "REGISTER", dialog, 0, auth, nullptr, Answer, this,
                             "Contact: %s\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n", contact.c_str()) == 0;
    }
    static void Answer(int err, const sip_msg* msg, void* arg) {
        auto* f = static_cast<Farewell*>(arg);
        if (!err && msg && msg->scode < 200) return;
        if (!err && msg && (msg->scode == 401 || msg->scode == 407) && ++f->rounds <= kMaxAuthRounds &&
            sip_auth_authenticate(f->auth, msg) == 0 && f->Send())
            return;
        delete f;
    }
};
}  // namespace

void SipEngine::Core::UnregisterAndForget() {
    if (!regDialog || lastContact.empty()) return;
    auto* f = new Farewell;
    f->stack = stack;
    f->dialog = static_cast<sip_dialog*>(mem_ref(regDialog));
    f->contact = lastContact;
    f->user = User();
    f->password = e.m_account.Password();
    if (sip_auth_alloc(&f->auth, Farewell::Credentials, f, false) != 0 || !f->Send()) delete f;
}

void SipEngine::Core::OnRegisterAnswer(int err, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!err && msg && msg->scode < 200) return;
    regRequest = nullptr;  // the answer is final: libre lets go of the request
    if (err || !msg) {
        RegisterFailed(0, "no answer (" + errText(err ? err : ETIMEDOUT) + ")");
        return;
    }
    const int code = msg->scode;
    if (code < 300) {
        OnRegistered(msg);
        return;
    }
    if ((code == 401 || code == 407) && ++authRounds <= kMaxAuthRounds &&
        sip_auth_authenticate(regAuth, msg) == 0) {
        int rounds = authRounds;
        if (sip_drequestf(&regRequest, stack, true, "REGISTER", regDialog, 0, regAuth, onRegisterSend,
                          onRegisterAnswer, this, "Expires: %u\r\nContent-Length: 0\r\n\r\n", regExpires) == 0) {
            authRounds = rounds;
            return;
        }
    }
    if (code == 423 && regExpires > 0) {
        const sip_hdr* min = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
        uint32_t wanted = min ? pl_u32(&min->val) : 0;
        if (wanted > regExpires && wanted <= kMaxExpires && SendRegister(wanted)) return;
    }
    RegisterFailed(code, std::to_string(code) + " " + SdkLog::Printable(plText(msg->reason)));
}

// A 200: the expiry granted is the one our contact got back, else the Expires header, else
// what we asked for; the refresh goes out at 90 % of it.
void SipEngine::Core::OnRegistered(const sip_msg* msg) {
    const bool loggingOut = Account().state() == AccountStatus::State::LoggingOut;
    if (loggingOut || regExpires == 0) {
        if (loggingOut) Account().Unregistered(true);
        return;
    }
    uint32_t granted = regExpires;
    if (pl_isset(&msg->expires)) granted = pl_u32(&msg->expires);
    const sip_hdr* contact = sip_msg_hdr(msg, SIP_HDR_CONTACT);
    if (contact) {
        sip_addr addr;
        pl value;
        if (sip_addr_decode(&addr, &contact->val) == 0 && msg_param_decode(&addr.params, "expires", &value) == 0)
            granted = pl_u32(&value);
    }
    if (granted == 0) granted = regExpires;
    tmr_start(&refresh, granted * 900ull, onRefresh, this);
    Account().Registered();  // nothing when online already (a refresh)
}

void SipEngine::Core::RegisterFailed(int code, const std::string& answer) {
    const int reason = reasonOf(code);
    switch (Account().state()) {
    case AccountStatus::State::Registering:
        Account().AttemptFailed(reason, "the registrar answered " + answer);
        break;
    case AccountStatus::State::Online:
        e.m_log.Error("registration refresh failed: " + answer);
        tmr_cancel(&refresh);
        Account().Lost(CAAS_REASON_CONNECTION_LOST);
        break;
    case AccountStatus::State::Lost:
        Account().AttemptFailed(reason, reason == CAAS_REASON_REFUSED ? "re-registration refused: " + answer : answer);
        break;
    case AccountStatus::State::LoggingOut: Account().Unregistered(false); break;
    case AccountStatus::State::Offline: break;
    }
}

namespace {
void onRefresh(void* arg) { static_cast<Core*>(arg)->Refresh(); }
}  // namespace

// ---- Calls -----------------------------------------------------------------------------

// record_dir/call-<local date and time>-<call id>.wav: call IDs start again with every run,
// the time keeps an earlier run's recordings from being overwritten.
std::string SipEngine::Core::RecordFile(uint32_t id) const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return JoinPath(e.m_config.recordDir, "call-" + std::string(stamp) + "-" + std::to_string(id) + ".wav");
}

// A call's RTP socket (on sip_bind, in rtp_ports) and its SDP: PCMU, PCMA, telephone-event.
std::unique_ptr<Call> SipEngine::Core::NewCall(uint32_t id, std::string& error) {
    DC_ASSERT_ON_THREAD(OnThread());
    auto c = std::make_unique<Call>();
    c->core = this;
    c->id = id;
    tmr_init(&c->tick);
    sa ip = bind;
    sa_set_port(&ip, 0);
    const HwConfig& cfg = e.m_config;
    uint16_t low = cfg.rtpPortMin > 0 ? static_cast<uint16_t>(cfg.rtpPortMin) : 1024;
    uint16_t high = cfg.rtpPortMin > 0 ? static_cast<uint16_t>(cfg.rtpPortMax + 1) : 65535;
    if (cfg.rtpPortMin > 0 && cfg.rtpPortMin == cfg.rtpPortMax) high = low + 1;
    int err = rtp_listen(&c->rtp, IPPROTO_UDP, &ip, low, high, false, onRtp, nullptr, c.get());
    if (!err) err = sdp_session_alloc(&c->sdp, rtp_local(c->rtp));
    if (!err)
        err = sdp_media_add(&c->media, c->sdp, sdp_media_audio, sa_port(rtp_local(c->rtp)), sdp_proto_rtpavp);
    if (!err) err = sdp_format_add(nullptr, c->media, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err) err = sdp_format_add(nullptr, c->media, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err)
        err = sdp_format_add(nullptr, c->media, false, "101", telev_rtpfmt, 8000, 1, nullptr, nullptr, nullptr, false,
                             "0-15");
    if (!err) err = telev_alloc(&c->tel, static_cast<uint32_t>(kTickMs));
    if (!err) {
        c->out = mbuf_alloc(RTP_HEADER_SIZE + media::kFrame);
        if (!c->out) err = ENOMEM;
    }
    if (err) {
        error = "no media for the call (" + errText(err) + ")";
        StopMedia(*c);
        return nullptr;
    }
    return c;
}

// Takes the far party's SDP (an offer or an answer): the codec (the first of theirs that we
// have), their telephone-event type, where our audio goes, and whether we may send.
bool SipEngine::Core::ReadSdp(Call& c, const sip_msg* msg, bool offer) {
    if (!msg || !msg->mb || mbuf_get_left(msg->mb) == 0) return false;
    int err = sdp_decode(c.sdp, msg->mb, offer);
    if (err) {
        e.m_log.Error("call " + std::to_string(c.id) + ": the far party's SDP cannot be read (" + errText(err) + ")");
        return false;
    }
    const sdp_format* audio = nullptr;
    for (le* l = list_head(sdp_media_format_lst(c.media, false)); l; l = l->next) {
        const auto* f = static_cast<const sdp_format*>(l->data);
        if (f->sup && (str_casecmp(f->name, "PCMU") == 0 || str_casecmp(f->name, "PCMA") == 0)) {
            audio = f;
            break;
        }
    }
    if (!audio) {
        e.m_log.Error("call " + std::to_string(c.id) + ": the far party offers no codec we have (PCMU, PCMA)");
        return false;
    }
    c.codec = str_casecmp(audio->name, "PCMA") == 0 ? media::Codec::Pcma : media::Codec::Pcmu;
    const sdp_format* tel = sdp_media_rformat(c.media, telev_rtpfmt);
    c.remoteTelevPt = tel ? tel->pt : -1;
    c.raddr = *sdp_media_raddr(c.media);
    c.canSend = (sdp_media_dir(c.media) & SDP_SENDONLY) && sa_isset(&c.raddr, SA_ALL) && !sa_is_any(&c.raddr);
    return true;
}

void SipEngine::Core::StartMedia(Call& c) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (c.running) return;
    media::AudioConfig ac;
    ac.mode = e.m_config.audio;
    ac.playFile = e.m_config.playFile;
    if (!e.m_config.recordDir.empty()) ac.recordFile = RecordFile(c.id);
    c.audio = media::OpenAudio(ac, e.m_log);
    c.running = true;
    c.tickStart = tmr_jiffies();
    c.ticks = 0;
    if (mediaRunning++ == 0) timerResolution = std::make_unique<media::TimerResolution>();
    tmr_start(&c.tick, kTickMs, onTick, &c);
}

// Frees what the call holds but its session.
void SipEngine::Core::StopMedia(Call& c) {
    tmr_cancel(&c.tick);
    if (c.running && --mediaRunning == 0) timerResolution.reset();
    c.running = false;
    c.audio.reset();  // closes the recording
    c.rtp = static_cast<struct rtp_sock*>(mem_deref(c.rtp));
    c.media = nullptr;
    c.sdp = static_cast<sdp_session*>(mem_deref(c.sdp));
    c.tel = static_cast<telev*>(mem_deref(c.tel));
    c.out = static_cast<mbuf*>(mem_deref(c.out));
}

// Every 20 ms while the call's media run: 20 ms of the far party to the sound's sink, 20 ms
// of ours (or a telephone-event packet) to the far party. The next tick is set from the
// start of the call, so the pace does not drift with the loop's delays.
void SipEngine::Core::Tick(Call& c) {
    DC_ASSERT_ON_THREAD(OnThread());
    int16_t heard[media::kFrame];
    c.jitter.Get(heard);
    int16_t said[media::kFrame];
    c.audio->Capture(said);
    c.audio->Playback(heard);
    if (c.canSend) {
        mbuf* mb = c.out;
        mb->pos = RTP_HEADER_SIZE;
        mb->end = RTP_HEADER_SIZE;
        bool marker = false;
        if (c.remoteTelevPt >= 0 && telev_poll(c.tel, &marker, mb) == 0) {
            if (marker) c.eventTs = c.ts;
            mb->pos = RTP_HEADER_SIZE;
            (void)rtp_send(c.rtp, &c.raddr, false, marker, static_cast<uint8_t>(c.remoteTelevPt), c.eventTs, mb);
        } else {
            uint8_t payload[media::kFrame];
            media::Encode(c.codec, said, media::kFrame, payload);
            (void)mbuf_write_mem(mb, payload, sizeof payload);
            mb->pos = RTP_HEADER_SIZE;
            (void)rtp_send(c.rtp, &c.raddr, false, c.ticks == 0, static_cast<uint8_t>(c.codec), c.ts, mb);
        }
    }
    c.ts += static_cast<uint32_t>(media::kFrame);
    ++c.ticks;
    uint64_t due = c.tickStart + (c.ticks + 1) * kTickMs;
    uint64_t now = tmr_jiffies();
    if (due + 10 * kTickMs < now) {  // far behind (a stalled machine): start the pace anew
        c.tickStart = now;
        c.ticks = 0;
        due = now + kTickMs;
    }
    tmr_start(&c.tick, due > now ? due - now : 0, onTick, &c);
}

// Lets go of a call: its media at once, its session (BYE, CANCEL, or the decline given for
// an unanswered invitation; 486 without one) on the next pass of the loop.
void SipEngine::Core::Release(uint32_t id, uint16_t declineCode) {
    DC_ASSERT_ON_THREAD(OnThread());
    auto it = calls.find(id);
    if (it == calls.end()) return;
    std::unique_ptr<Call> c = std::move(it->second);
    calls.erase(it);
    StopMedia(*c);
    if (c->sess) {
        if (declineCode) (void)sipsess_reject(c->sess, declineCode, declineCode == 480 ? "Temporarily Unavailable" : "Decline", nullptr);
        released.push_back(c->sess);
        c->sess = nullptr;
        tmr_start(&reaper, 0, onReap, this);
    }
}

void SipEngine::Core::OnClosed(Call& c, int err, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    const uint32_t id = c.id;
    CallRec rec;
    if (e.GetCall(id, rec)) {
        std::string why = msg ? " (" + std::to_string(msg->scode) + " " + SdkLog::Printable(plText(msg->reason)) + ")"
                              : err && err != ECONNRESET ? " (" + errText(err) + ")" : std::string();
        e.m_log.Info("call " + std::to_string(id) + " ended by the far end or the network" + why);
        e.EndCall(id, causeOf(err, msg));
    }
    Release(id);
}

void SipEngine::Core::OnIncoming(const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    std::string number = plText(msg->from.uri.user);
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
    std::unique_ptr<Call> c = NewCall(0, error);
    if (!c) {
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " declined: " + error);
        (void)sip_treply(nullptr, stack, msg, 500, "Server Internal Error");
        return;
    }
    bool offered = msg->mb && mbuf_get_left(msg->mb) > 0;
    if (offered && !ReadSdp(*c, msg, true)) {
        StopMedia(*c);
        (void)sip_treply(nullptr, stack, msg, 488, "Not Acceptable Here");
        return;
    }
    c->id = e.AddIncomingCall(std::string(), number);
    if (c->id == 0) {
        StopMedia(*c);
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " declined: too many calls");
        (void)sip_treply(nullptr, stack, msg, 486, "Busy Here");
        return;
    }
    int err = sipsess_accept(&c->sess, sock, msg, 180, "Ringing", User().c_str(), "application/sdp", nullptr,
                             onCredentials, this, false, onOffer, onAnswer, onEstablished, onInfo, nullptr, onClosed,
                             c.get(), nullptr);
    const uint32_t id = c->id;
    if (err) {
        StopMedia(*c);
        e.m_log.Error("incoming call from " + SdkLog::Printable(number) + " not taken: " + errText(err));
        (void)sip_treply(nullptr, stack, msg, 500, "Server Internal Error");
        CallRec gone;
        if (e.GetCall(id, gone)) e.EndCall(id, CAAS_CAUSE_OTHER);
        return;
    }
    calls[id] = std::move(c);
    e.m_log.Info("call " + std::to_string(id) + " from " + SdkLog::Printable(number));
    e.ReportCall(id, CAAS_CALL_STATE_INCOMING, CAAS_CAUSE_NONE);
}

void SipEngine::Core::PlaceCall(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    CallRec rec;
    if (!e.GetCall(id, rec)) return;  // hung up before it was placed
    const std::string& number = rec.number;
    if (!isDialable(number)) {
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
    std::unique_ptr<Call> c = NewCall(id, error);
    mbuf* offer = nullptr;
    if (c && sdp_encode(&offer, c->sdp, true) != 0) error = "no SDP offer";
    if (!c || !offer) {
        if (c) StopMedia(*c);
        e.m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: " + error);
        e.EndCall(id, CAAS_CAUSE_OTHER);
        return;
    }
    // The outbound proxy goes first as a loose route (libre adds ";lr").
    std::string to = Uri(number), from = Uri(User()), route = ProxyUri();
    const char* routes[] = {route.c_str()};
    Call* raw = c.get();
    calls[id] = std::move(c);
    int err = sipsess_connect(&raw->sess, sock, to.c_str(), nullptr, from.c_str(), User().c_str(), routes, 1,
                              "application/sdp", offer, onCredentials, this, false, onOffer, onAnswer, onProgress,
                              onEstablished, onInfo, nullptr, onClosed, raw, nullptr);
    mem_deref(offer);
    e.m_log.Info("call " + std::to_string(id) + " to " + number);  // after the INVITE left: off its path
    if (err) {
        e.m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: " + errText(err));
        e.EndCall(id, CAAS_CAUSE_OTHER);
        Release(id);
        return;
    }
    e.ReportCall(id, CAAS_CALL_STATE_CALLING, CAAS_CAUSE_NONE);
}

void SipEngine::Core::Answer(uint32_t id) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!e.MarkAccepted(id)) return;
    Call* c = Find(id);
    if (!c || !c->sess) return;
    e.m_log.Info("call " + std::to_string(id) + " answered");
    // Our answer to their offer, or our offer when the INVITE came without one (their
    // answer then comes with the ACK).
    bool theyOffered = sdp_media_rformat(c->media, nullptr) != nullptr;
    mbuf* desc = nullptr;
    int err = sdp_encode(&desc, c->sdp, !theyOffered);
    if (!err) err = sipsess_answer(c->sess, 200, "OK", desc, nullptr);
    mem_deref(desc);
    if (err) {
        e.m_log.Error("call " + std::to_string(id) + ": the answer cannot be sent (" + errText(err) + ")");
        e.EndCall(id, CAAS_CAUSE_OTHER);
        Release(id);
        return;
    }
    if (theyOffered) StartMedia(*c);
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
    Call* c = Find(id);
    if (!c || !c->sess) return;
    const std::string which = "call " + std::to_string(id) + ": DTMF " + std::string(1, digit);
    if (e.m_config.dtmfInfo) {
        mbuf* body = mbuf_alloc(64);
        int err = body ? mbuf_printf(body, "Signal=%c\r\nDuration=160\r\n", digit) : ENOMEM;
        if (!err) {
            body->pos = 0;
            err = sipsess_info(c->sess, "application/dtmf-relay", body, onInfoAnswer, nullptr);
        }
        mem_deref(body);
        if (err) e.m_log.Error(which + " not sent (" + errText(err) + ")");
        return;
    }
    int code = telev_digit2code(digit);
    if (c->remoteTelevPt < 0 || code < 0) {
        e.m_log.Error(which + " not sent: the far party takes no telephone events");
        return;
    }
    // A start and an end: libre's sender makes the event last its minimum (180 ms) and
    // queues the next digit behind it.
    if (telev_send(c->tel, code, false) != 0 || telev_send(c->tel, code, true) != 0)
        e.m_log.Error(which + " not sent: too many digits waiting");
}

namespace {

// Requests outside the sessions: OPTIONS is answered 200 (the proxy and the far parties
// check that we are there); anything else is left to libre (which answers 501).
bool onRequest(const sip_msg* msg, void* arg) {
    auto* core = static_cast<Core*>(arg);
    if (pl_strcmp(&msg->met, "OPTIONS") != 0) return false;
    (void)sip_treplyf(nullptr, nullptr, core->stack, msg, false, 200, "OK",
                      "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n"
                      "Accept: application/sdp\r\n"
                      "Content-Length: 0\r\n\r\n");
    return true;
}

// A re-INVITE (hold, resume, a session refresh) or an INVITE's 200 without SDP: their
// offer is read, or ours made when they sent none; the media follow the new description.
int onOffer(mbuf** descp, const sip_msg* msg, void* arg) {
    auto* c = static_cast<Call*>(arg);
    Core* core = c->core;
    bool theyOffered = msg && msg->mb && mbuf_get_left(msg->mb) > 0;
    if (theyOffered && !core->ReadSdp(*c, msg, true)) return EPROTO;
    int err = sdp_encode(descp, c->sdp, !theyOffered);
    if (err) return err;
    if (theyOffered) core->StartMedia(*c);
    return 0;
}

// Their answer to our offer (in a 200 or an ACK).
int onAnswer(const sip_msg* msg, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (!c->core->ReadSdp(*c, msg, false)) return EPROTO;
    c->core->StartMedia(*c);
    return 0;
}

void onProgress(const sip_msg* msg, void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->core->Progress(*c, msg);
}

void onEstablished(const sip_msg*, void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->core->Established(*c);
}

void onInfo(sip* stack, const sip_msg* msg, void*) { (void)sip_reply(stack, msg, 200, "OK"); }

void onInfoAnswer(int, const sip_msg*, void*) {}

void onClosed(int err, const sip_msg* msg, void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->core->OnClosed(*c, err, msg);
}

// Audio from the far party, from whatever address it comes (a far end behind NAT, or one
// that sends from another port than its SDP names): only the payload type must be theirs.
void onRtp(const sa*, const rtp_header* hdr, mbuf* mb, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (!c->running || hdr->pt != static_cast<uint8_t>(c->codec)) return;
    size_t n = mbuf_get_left(mb);
    if (n == 0) return;
    if (n > 960) n = 960;  // at most 120 ms in one packet
    int16_t samples[960];
    media::Decode(c->codec, mbuf_buf(mb), n, samples);
    c->jitter.Put(hdr->ssrc, hdr->seq, hdr->ts, samples, n);
}

void onReap(void* arg) {
    auto* core = static_cast<Core*>(arg);
    std::vector<sipsess*> gone;
    gone.swap(core->released);
    for (sipsess* s : gone) mem_deref(s);
}

void onWake(int, void*, void* arg) { static_cast<SipEngine::Core*>(arg)->RunRequests(); }

}  // namespace

void SipEngine::Core::Progress(Call& c, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    if ((msg->scode == 180 || msg->scode == 183) &&
        e.MoveCall(c.id, CAAS_CALL_STATE_ALERTING, [](const CallRec& r) { return r.state == CAAS_CALL_STATE_CALLING; }))
        e.ReportCall(c.id, CAAS_CALL_STATE_ALERTING, CAAS_CAUSE_NONE);
    // Early media: the far party's tones and announcements before the answer.
    if (msg->scode == 183 && msg->mb && mbuf_get_left(msg->mb) > 0 && ReadSdp(c, msg, false)) StartMedia(c);
}

void SipEngine::Core::Established(Call& c) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!e.MoveCall(c.id, CAAS_CALL_STATE_CONNECTED,
                    [](const CallRec& r) { return r.state != CAAS_CALL_STATE_CONNECTED; }))
        return;
    e.m_log.Info("call " + std::to_string(c.id) + " connected");
    e.ReportCall(c.id, CAAS_CALL_STATE_CONNECTED, CAAS_CAUSE_NONE);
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

// ---- The engine ------------------------------------------------------------------------

namespace {

AccountSettings AccountOf(const HwConfig& config) {
    AccountSettings a;
    a.peer = "registrar";
    a.retryText = "registering again";
    a.reconnectMs = config.reconnectIntervalMs;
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
            (void)mqueue_push(wake, 0, nullptr);  // requests queued before the loop ran
            int err = re_main(nullptr);
            if (err) m_log.Error("the SIP loop ended: " + errText(err));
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
    if (m_wake) (void)mqueue_push(m_wake, 0, nullptr);
}

void SipEngine::Register(bool again) { m_core->Register(again); }
bool SipEngine::Unregister() {
    if (!m_core->SendRegister(0)) return false;
    tmr_cancel(&m_core->refresh);
    return true;
}
void SipEngine::Leave() { m_core->UnregisterAndForget(); }
void SipEngine::Forget() { m_core->DropRegistration(); }
void SipEngine::ArmTimer(int ms) { m_core->ArmDeadline(ms); }
void SipEngine::DisarmTimer() { tmr_cancel(&m_core->deadline); }
void SipEngine::DoCall(uint32_t id) { m_core->PlaceCall(id); }
void SipEngine::DoAccept(uint32_t id) { m_core->Answer(id); }
void SipEngine::DoTerm(uint32_t id) { m_core->HangUp(id); }
void SipEngine::DoDtmf(uint32_t id, char digit) { m_core->SendDtmf(id, digit); }
// Its end was reported before (DropCalls): only the session is let go of.
void SipEngine::HangUpDropped(uint32_t id) { m_core->Release(id); }

}  // namespace caas
