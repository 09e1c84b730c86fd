#include "caas/sip/SipRegistration.h"

#include <cctype>
#include <cstdio>

#include "caas/AccountStatus.h"
#include "caas/EngineStatus.h"
#include "caas/HwConfig.h"
#include "caas/SdkLog.h"
#include "caas/caas.h"
#include "caas/sip/SipText.h"
#include "caas/sip/TlsTrust.h"
#include "framework/FilePath.h"

namespace caas {

// ---- The decisions ---------------------------------------------------------------------

RegisterStep NextStep(const RegisterAnswer& a) {
    if (a.code >= 200 && a.code < 300) return RegisterStep::Done;
    if ((a.code == 401 || a.code == 407) && a.rounds < kMaxAuthRounds) return RegisterStep::Authenticate;
    if (a.code == 423 && a.asked > 0 && a.minExpires > a.asked && a.minExpires <= kMaxExpires)
        return RegisterStep::AskLonger;
    return RegisterStep::Failed;
}

int RegisterFailureReason(int code) {
    if (code == 401 || code == 403 || code == 407) return CAAS_REASON_REFUSED;
    if (code == 0 || code == 408 || code == 503) return CAAS_REASON_UNREACHABLE;
    return CAAS_REASON_PROTOCOL;
}

namespace {

std::string Upper(std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
}

// The algorithm parameter of a Digest challenge ("" when it names none); false when the
// challenge is not a Digest one. Parameters are name=token or name="quoted, \"escaped\"".
bool DigestParam(const std::string& c, std::string& algorithm) {
    size_t i = c.find_first_not_of(" \t");
    if (i == std::string::npos || Upper(c.substr(i, 6)) != "DIGEST") return false;
    i += 6;
    algorithm.clear();
    while (i < c.size()) {
        i = c.find_first_not_of(" \t,", i);
        if (i == std::string::npos) break;
        const size_t eq = c.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = c.substr(i, eq - i);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        i = c.find_first_not_of(" \t", eq + 1);
        if (i == std::string::npos) break;
        std::string value;
        if (c[i] == '"') {
            for (++i; i < c.size() && c[i] != '"'; ++i) {
                if (c[i] == '\\' && i + 1 < c.size()) ++i;
                value += c[i];
            }
            ++i;
        } else {
            const size_t end = c.find_first_of(" \t,", i);
            value = c.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? c.size() : end;
        }
        if (Upper(name) == "ALGORITHM") algorithm = value;
    }
    return true;
}

}  // namespace

std::string DigestAlgorithm(const std::vector<std::string>& challenges, bool& unsupported) {
    unsupported = false;
    bool md5 = false;
    std::string other;
    for (const std::string& c : challenges) {
        std::string alg;
        if (!DigestParam(c, alg)) continue;
        const std::string upper = Upper(alg);
        if (upper == "SHA-256") return "SHA-256";
        if (upper.empty() || upper == "MD5") md5 = true;
        else if (other.empty()) other = SdkLog::Printable(alg, 40);
    }
    if (md5) return "MD5";
    unsupported = !other.empty();
    return other;
}

uint64_t RefreshAfterMs(uint32_t asked, std::optional<uint32_t> expiresHeader, std::optional<uint32_t> contactExpires) {
    uint32_t granted = asked;
    if (expiresHeader) granted = *expiresHeader;
    if (contactExpires) granted = *contactExpires;
    if (granted == 0) granted = asked;
    return granted * 900ull;
}

int AnswerChallenge(char** user, char** password, const char* realm, void* arg) {
    const auto* c = static_cast<const SipCredentials*>(arg);
    if (c->trust && !c->trust->MayAnswer(realm ? realm : "", c->registering)) return EACCES;
    int err = str_dup(user, c->user.c_str());
    if (!err) err = str_dup(password, c->password.c_str());
    return err;
}

bool IsInstanceUuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i])) || std::isupper(static_cast<unsigned char>(t[i])))
            return false;
    }
    return t[14] == '4' && std::string("89ab").find(t[19]) != std::string::npos;
}

namespace {

std::string NewUuid() {
    uint8_t b[16];
    rand_bytes(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    char text[40];
    (void)re_snprintf(text, sizeof text, "%02w-%02w-%02w-%02w-%06w", b, size_t(4), b + 4, size_t(2), b + 6, size_t(2),
                      b + 8, size_t(2), b + 10, size_t(6));
    return text;
}

}  // namespace

std::string LoadInstanceId(const std::string& dir, SdkLog& log) {
    if (dir.empty()) return NewUuid();
    const std::string path = JoinPath(dir, "sip_instance");
    std::string text;
    if (DuRezoviz::ReadWholeFile(path, text, 256)) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        if (IsInstanceUuid(text)) return text;
        log.Error(path + " holds no instance id: a new one replaces it");
    }
    const std::string id = NewUuid();
    // Written beside and renamed into place: a crash while writing leaves the old file or
    // none, never half an id.
    const std::string temp = path + ".new";
    bool written = false;
    if (std::FILE* f = DuRezoviz::OpenFile(temp, "wb")) {
        written = std::fputs((id + "\n").c_str(), f) >= 0;
        written = std::fclose(f) == 0 && written;
    }
    if (written) {
        (void)DuRezoviz::RemoveFile(path);
        written = DuRezoviz::RenameFile(temp, path);
    }
    if (!written) {
        (void)DuRezoviz::RemoveFile(temp);
        log.Error(path + " cannot be written: this run's instance id is its own, and a binding left by a crash "
                         "stays at the registrar until it expires");
    } else {
        log.Info("new instance id " + id + " kept in " + path);
    }
    return id;
}

std::string InstanceParams(const std::string& id) { return ";+sip.instance=\"<urn:uuid:" + id + ">\";reg-id=1"; }

// ---- libre's callbacks: on the engine thread, inside its loop ----------------------------

struct SipRegistration::Hooks {
    // Every REGISTER (a refresh and a challenge's answer too) names the address it leaves
    // from as its contact: the plain address and port (no GRUU), with this PC's instance.
    static int Send(enum sip_transp tp, const sa* src, const sa*, mbuf* mb, void* arg) {
        auto* r = static_cast<SipRegistration*>(arg);
        DC_ASSERT_ON_THREAD(r->OnThread());
        char contact[256];
        if (re_snprintf(contact, sizeof contact, "<sip:%s@%J%s>%s", r->m_account.Account().c_str(), src,
                        sip_transp_param(tp), InstanceParams(r->m_instance).c_str()) < 0)
            return ENOMEM;
        r->m_lastContact = contact;
        if (r->m_link) {
            char local[64] = "";
            (void)re_snprintf(local, sizeof local, "%J", src);
            r->m_link->SetLocal(local);
        }
        return mbuf_printf(mb, "Contact: %s\r\n", contact);
    }
    static void Answer(int err, const sip_msg* msg, void* arg) { static_cast<SipRegistration*>(arg)->OnAnswer(err, msg); }
    static void Refresh(void* arg) { static_cast<SipRegistration*>(arg)->Refresh(); }

    // The keep-alive's timer and answers.
    static void KeepAliveTimer(void* arg) { static_cast<SipRegistration*>(arg)->m_keepAlive.Timer(); }
    static void PingAnswer(int err, const sip_msg* msg, void* arg) {
        auto* r = static_cast<SipRegistration*>(arg);
        DC_ASSERT_ON_THREAD(r->OnThread());
        if (!err && msg && msg->scode < 200) return;
        r->m_ping = nullptr;  // final: libre lets go of it
        if (err || !msg)
            r->m_keepAlive.Failed("the OPTIONS keep-alive failed (" + ErrText(err ? err : ETIMEDOUT) + ")");
        else  // any status code: the registrar is there
            r->Answered(KeepAliveKind::Options, ViaAddress(msg));
    }
    static void StunAnswer(int err, uint16_t scode, const char* reason, const stun_msg* msg, void* arg) {
        auto* r = static_cast<SipRegistration*>(arg);
        DC_ASSERT_ON_THREAD(r->OnThread());
        if (err || scode) {
            r->m_keepAlive.Failed(err ? "STUN: " + ErrText(err)
                                      : "STUN " + std::to_string(scode) + " " + SdkLog::Printable(reason ? reason : ""));
            return;
        }
        stun_attr* mapped = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
        if (!mapped) mapped = stun_msg_attr(msg, STUN_ATTR_MAPPED_ADDR);
        char text[64] = "";
        if (mapped) (void)re_snprintf(text, sizeof text, "%J", &mapped->v.sa);
        r->Answered(KeepAliveKind::Stun, text);
    }
    // Our STUN client's answers arrive on the SIP socket: they are taken off it here,
    // anything else goes on to SIP.
    static bool StunReceive(sa*, mbuf* mb, void* arg) {
        auto* r = static_cast<SipRegistration*>(arg);
        DC_ASSERT_ON_THREAD(r->OnThread());
        if (!r->m_stun || mbuf_get_left(mb) < 20) return false;
        const size_t pos = mb->pos;
        stun_msg* msg = nullptr;
        stun_unknown_attr ua;
        bool ours = false;
        if (stun_msg_decode(&msg, mb, &ua) == 0) {
            ours = stun_msg_method(msg) == STUN_METHOD_BINDING && stun_msg_class(msg) != STUN_CLASS_REQUEST &&
                   stun_ctrans_recv(r->m_stun, msg, &ua) == 0;
            mem_deref(msg);
        }
        if (!ours) mb->pos = pos;
        return ours;
    }
    static void CrlfFailed(int err, void* arg) {
        auto* r = static_cast<SipRegistration*>(arg);
        DC_ASSERT_ON_THREAD(r->OnThread());
        r->m_crlf = nullptr;  // libre let go of it
        r->m_keepAlive.Failed("the stream to the registrar broke (" + ErrText(err ? err : ECONNRESET) + ")");
    }

    // Our address as the sender of the answered request saw it: its top Via's received and
    // rport when given, else what the Via says.
    static std::string ViaAddress(const sip_msg* msg) {
        if (!msg || !pl_isset(&msg->via.sentby)) return std::string();
        sa addr = msg->via.addr;
        pl value;
        if (msg_param_decode(&msg->via.params, "received", &value) == 0) {
            sa received;
            if (sa_set(&received, &value, sa_port(&addr)) == 0) addr = received;
        }
        if (msg_param_decode(&msg->via.params, "rport", &value) == 0 && pl_u32(&value) > 0 && pl_u32(&value) < 65536)
            sa_set_port(&addr, static_cast<uint16_t>(pl_u32(&value)));
        char text[64] = "";
        (void)re_snprintf(text, sizeof text, "%J", &addr);
        return text;
    }
};

namespace {

// A farewell: an un-REGISTER of the contact registered last that nobody waits for. It
// answers the registrar's challenge with the credentials it was sent with (the client's
// may be gone by then), the same way and as often as the client does, then lets go of
// itself.
struct Farewell {
    const DuRezoviz::ThreadChecker* engineThread = nullptr;
    struct sip* stack = nullptr;
    sip_dialog* dialog = nullptr;  // a reference to the client's
    sip_auth* auth = nullptr;
    struct sip_request* request = nullptr;
    std::string contact;
    SipCredentials credentials;
    int rounds = 0;

    ~Farewell() {
        mem_deref(auth);
        mem_deref(dialog);
    }
    bool Send() {
        return sip_drequestf(&request, stack, true, "REGISTER", dialog, 0, auth, nullptr, OnAnswer, this,
                             "Contact: %s\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n", contact.c_str()) == 0;
    }
    static void OnAnswer(int err, const sip_msg* msg, void* arg) {
        auto* f = static_cast<Farewell*>(arg);
        DC_ASSERT_ON_THREAD(f->engineThread->IsCurrent());
        if (!err && msg && msg->scode < 200) return;
        if (!err && msg && NextStep(RegisterAnswer{msg->scode, 0, f->rounds, 0}) == RegisterStep::Authenticate) {
            ++f->rounds;
            if (sip_auth_authenticate(f->auth, msg) == 0 && f->Send()) return;
        }
        delete f;
    }
};

}  // namespace

// ---- The client ------------------------------------------------------------------------

// What a REGISTER says besides its contact: the expiry asked for, and that we keep our flow
// alive as RFC 5626 asks of a contact with a reg-id (a registrar that serves it says so
// with Require: outbound; one that does not ignores both).
const char kRegisterHeaders[] = "Expires: %u\r\nSupported: outbound\r\nContent-Length: 0\r\n\r\n";

SipRegistration::SipRegistration(struct sip* stack, const HwConfig& config, SdkLog& log, AccountStatus& account,
                                 const DuRezoviz::ThreadChecker& engineThread, IRegistrarTrust* trust)
    : m_stack(stack),
      m_config(config),
      m_log(log),
      m_account(account),
      m_engineThread(engineThread),
      m_trust(trust),
      m_refresh(std::make_unique<tmr>()),
      m_instance(LoadInstanceId(config.dir, log)),
      m_keepAlive(*this, KeepAliveSettings{config.keepAliveIntervalMs, config.registerTimeoutMs,
                                           config.sipTransport != "udp"}),
      m_keepAliveTimer(std::make_unique<tmr>()),
      m_registrarAddr(std::make_unique<sa>()) {
    tmr_init(m_refresh.get());
    tmr_init(m_keepAliveTimer.get());
    sa_init(m_registrarAddr.get(), AF_INET);
}

SipRegistration::~SipRegistration() {
    Forget();
    m_stunHook = static_cast<udp_helper*>(mem_deref(m_stunHook));
    m_udp = static_cast<udp_sock*>(mem_deref(m_udp));
    m_stun = static_cast<struct stun*>(mem_deref(m_stun));
}

void SipRegistration::Register(bool again) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (again) {
        m_keepAlive.Stop();
        if (!SendRegister(static_cast<uint32_t>(m_config.registerExpiresS)))
            m_account.AttemptFailed(CAAS_REASON_UNREACHABLE, "the REGISTER cannot be sent");
        return;
    }
    const std::string& account = m_account.Account();
    if (!IsDialable(account) || !NewRegistration()) {
        m_account.AttemptFailed(CAAS_REASON_PROTOCOL, "the account address cannot be built");
        return;
    }
    m_log.Info("registering " + SdkLog::Printable(SipUri(m_config, account)) + " at " + m_config.sipRegistrarHost +
               ":" + std::to_string(m_config.sipRegistrarPort));
    if (!SendRegister(static_cast<uint32_t>(m_config.registerExpiresS)))
        m_account.AttemptFailed(CAAS_REASON_UNREACHABLE, "the REGISTER cannot be sent");
}

bool SipRegistration::Unregister() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!SendRegister(0)) return false;
    tmr_cancel(m_refresh.get());
    m_keepAlive.Stop();
    return true;
}

void SipRegistration::Leave() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_dialog || m_lastContact.empty()) return;
    auto* f = new Farewell;
    f->engineThread = &m_engineThread;
    f->stack = m_stack;
    f->dialog = static_cast<sip_dialog*>(mem_ref(m_dialog));
    f->contact = m_lastContact;
    f->credentials = m_credentials;
    if (sip_auth_alloc(&f->auth, AnswerChallenge, &f->credentials, false) != 0 || !f->Send()) delete f;
}

void SipRegistration::Forget() {
    DC_ASSERT_ON_THREAD(OnThread());
    m_request = static_cast<struct sip_request*>(mem_deref(m_request));
    m_dialog = static_cast<sip_dialog*>(mem_deref(m_dialog));
    m_auth = static_cast<sip_auth*>(mem_deref(m_auth));
    m_credentials = SipCredentials();
    m_callCredentials = SipCredentials();
    tmr_cancel(m_refresh.get());
    m_keepAlive.Stop();
    m_pingDialog = static_cast<sip_dialog*>(mem_deref(m_pingDialog));
}

// A dialog of its own for the account's REGISTERs, and the credentials that answer the
// registrar's challenge.
bool SipRegistration::NewRegistration() {
    DC_ASSERT_ON_THREAD(OnThread());
    Forget();
    std::string aor = SipUri(m_config, m_account.Account());
    if (sip_dialog_alloc(&m_dialog, SipProxyUri(m_config).c_str(), aor.c_str(), nullptr, aor.c_str(), nullptr, 0) != 0)
        return false;
    m_credentials.user = m_account.Account();
    m_credentials.password = m_account.Password();
    m_credentials.registering = true;
    m_credentials.trust = m_trust;
    m_callCredentials = m_credentials;
    m_callCredentials.registering = false;
    if (sip_auth_alloc(&m_auth, AnswerChallenge, &m_credentials, false) != 0) {
        Forget();
        return false;
    }
    return true;
}

bool SipRegistration::SendRegister(uint32_t expires) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_dialog) return false;
    m_request = static_cast<struct sip_request*>(mem_deref(m_request));  // an older one goes unanswered
    m_expires = expires;
    m_rounds = 0;
    sip_auth_reset(m_auth);
    int err = sip_drequestf(&m_request, m_stack, true, "REGISTER", m_dialog, 0, m_auth, Hooks::Send, Hooks::Answer,
                            this, kRegisterHeaders, expires);
    if (err) {
        m_log.Error("REGISTER not sent: " + ErrText(err));
        return false;
    }
    return true;
}

// The same REGISTER again, with the challenge's answer.
bool SipRegistration::Resend() {
    DC_ASSERT_ON_THREAD(OnThread());
    const int rounds = m_rounds;
    if (sip_drequestf(&m_request, m_stack, true, "REGISTER", m_dialog, 0, m_auth, Hooks::Send, Hooks::Answer, this,
                      kRegisterHeaders, m_expires) != 0)
        return false;
    m_rounds = rounds;
    return true;
}

// A refresh that cannot be sent is as lost as one unanswered.
void SipRegistration::Refresh() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!SendRegister(static_cast<uint32_t>(m_config.registerExpiresS))) LostOnline("the refresh cannot be sent");
}

void SipRegistration::LostOnline(const std::string& why) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (m_account.state() != AccountStatus::State::Online) return;
    const std::string text = "registration lost: " + why;
    m_log.Error(text);
    tmr_cancel(m_refresh.get());
    m_keepAlive.Stop();
    m_account.Lost(CAAS_REASON_CONNECTION_LOST, text);
}

void SipRegistration::OnAnswer(int err, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!err && msg && msg->scode < 200) return;
    m_request = nullptr;  // the answer is final: libre lets go of the request
    if (!err && msg && m_trust) {
        char ip[64] = "";
        (void)re_snprintf(ip, sizeof ip, "%j", &msg->src);
        m_trust->RegistrarAnswered(ip);
    }
    if (err || !msg) {
        const std::string tlsFailure = TlsCheckFailure(m_tls, err);
        if (!tlsFailure.empty())
            Failed(0, tlsFailure, false);
        else
            Failed(0, "no answer (" + ErrText(err ? err : ETIMEDOUT) + ")");
        return;
    }
    const int code = msg->scode;
    RegisterAnswer answer{code, m_expires, m_rounds, 0};
    if (code == 423) {
        const sip_hdr* min = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
        answer.minExpires = min ? pl_u32(&min->val) : 0;
    }
    switch (NextStep(answer)) {
    case RegisterStep::Done: OnRegistered(msg); return;
    case RegisterStep::Authenticate:
        ++m_rounds;
        if (sip_auth_authenticate(m_auth, msg) == 0 && Resend()) return;
        break;
    case RegisterStep::AskLonger:
        if (SendRegister(answer.minExpires)) return;
        break;
    case RegisterStep::Failed: break;
    }
    std::string text = std::to_string(code) + " " + SdkLog::Printable(PlText(msg->reason));
    if (code == 401 || code == 407) {
        // Which digest was refused (or could not be made): "401 Unauthorized (digest SHA-256)".
        std::vector<std::string> challenges;
        const sip_hdrid id = code == 401 ? SIP_HDR_WWW_AUTHENTICATE : SIP_HDR_PROXY_AUTHENTICATE;
        for (le* l = list_head(&msg->hdrl); l; l = l->next) {
            const auto* h = static_cast<const sip_hdr*>(l->data);
            if (h->id == id) challenges.push_back(PlText(h->val));
        }
        bool unsupported = false;
        const std::string alg = DigestAlgorithm(challenges, unsupported);
        if (!alg.empty()) text += " (digest " + alg + (unsupported ? ", not supported)" : ")");
    }
    Failed(code, text);
}

// A 2xx: online (or, on a refresh, still online) with the refresh armed; the logout's
// confirmation while logging out.
void SipRegistration::OnRegistered(const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    const bool loggingOut = m_account.state() == AccountStatus::State::LoggingOut;
    if (loggingOut || m_expires == 0) {
        if (loggingOut) m_account.Unregistered(true);
        return;
    }
    std::optional<uint32_t> header, contactParam;
    if (pl_isset(&msg->expires)) header = pl_u32(&msg->expires);
    if (const sip_hdr* contact = sip_msg_hdr(msg, SIP_HDR_CONTACT)) {
        sip_addr addr;
        pl value;
        if (sip_addr_decode(&addr, &contact->val) == 0 && msg_param_decode(&addr.params, "expires", &value) == 0)
            contactParam = pl_u32(&value);
    }
    tmr_start(m_refresh.get(), RefreshAfterMs(m_expires, header, contactParam), Hooks::Refresh, this);
    m_account.Registered();  // nothing when online already (a refresh)
    if (m_account.state() != AccountStatus::State::Online) return;
    // The keep-alive starts again from this answer: its flow and the public address the
    // registrar saw (a move since the last one is already registered by this REGISTER).
    const std::string seen = Hooks::ViaAddress(msg);
    const bool moved = !m_keepAlive.PublicAddress().empty() && !seen.empty() && seen != m_keepAlive.PublicAddress();
    if (moved) m_log.Info("public address now " + seen + " (was " + m_keepAlive.PublicAddress() + ")");
    TakeFlow(msg);
    if (m_link && !seen.empty()) m_link->SetPublic(seen);
    m_answer = msg;
    m_keepAlive.Start(seen);
    m_answer = nullptr;
    // The calls' far parties still send to the old address (a new TCP flow, a NAT that
    // changed its mapping): the calls are offered anew on this flow.
    if (moved && m_publicMoved) m_publicMoved();
}

void SipRegistration::Answered(KeepAliveKind kind, const std::string& publicAddress) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (m_link) {
        m_link->Answered();
        if (!publicAddress.empty()) m_link->SetPublic(publicAddress);
    }
    m_keepAlive.Answered(kind, publicAddress);
}

void SipRegistration::TakeFlow(const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    *m_registrarAddr = msg->src;
    if (msg->tp != SIP_TRANSP_UDP || msg->sock == m_udp) return;
    m_stunHook = static_cast<udp_helper*>(mem_deref(m_stunHook));
    m_udp = static_cast<udp_sock*>(mem_deref(m_udp));
    m_udp = static_cast<udp_sock*>(mem_ref(msg->sock));
    if (udp_register_helper(&m_stunHook, m_udp, 0, nullptr, Hooks::StunReceive, this) != 0) m_stunHook = nullptr;
}

// ---- The keep-alive's ports ---------------------------------------------------------------

bool SipRegistration::SendStun() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_udp || !m_stunHook) return false;
    if (!m_stun) {
        // Retransmitted as usual (500 ms, doubling); the keep-alive's own answer time-out
        // ends it well before STUN's own.
        struct stun_conf conf{500, 7, 16, 39500, 0};
        if (stun_alloc(&m_stun, &conf, nullptr, nullptr) != 0) return false;
    }
    m_stunRequest = static_cast<stun_ctrans*>(mem_deref(m_stunRequest));
    return stun_request(&m_stunRequest, m_stun, IPPROTO_UDP, m_udp, m_registrarAddr.get(), 0, STUN_METHOD_BINDING,
                        nullptr, 0, false, Hooks::StunAnswer, this, 1, STUN_ATTR_SOFTWARE, "dial client") == 0;
}

bool SipRegistration::SendOptions() {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_pingDialog) {
        const std::string registrar = SipProxyUri(m_config), aor = SipUri(m_config, m_account.Account());
        if (sip_dialog_alloc(&m_pingDialog, registrar.c_str(), registrar.c_str(), nullptr, aor.c_str(), nullptr, 0) != 0)
            return false;
    }
    m_ping = static_cast<struct sip_request*>(mem_deref(m_ping));
    const int err = sip_drequestf(&m_ping, m_stack, true, "OPTIONS", m_pingDialog, 0, nullptr, nullptr,
                                  Hooks::PingAnswer, this, "Content-Length: 0\r\n\r\n");
    if (err) m_log.Error("OPTIONS keep-alive not sent: " + ErrText(err));
    return err == 0;
}

bool SipRegistration::StartCrlf(int intervalMs) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!m_answer) return false;
    m_crlf = static_cast<sip_keepalive*>(mem_deref(m_crlf));
    // The stack pings at least every 2 s and waits 10 s for the pong, or half the interval.
    const uint32_t seconds = static_cast<uint32_t>(intervalMs < 1000 ? 1 : intervalMs / 1000);
    return sip_keepalive_start(&m_crlf, m_stack, m_answer, seconds, Hooks::CrlfFailed, this) == 0;
}

void SipRegistration::StopSending() {
    DC_ASSERT_ON_THREAD(OnThread());
    m_stunRequest = static_cast<stun_ctrans*>(mem_deref(m_stunRequest));
    m_ping = static_cast<struct sip_request*>(mem_deref(m_ping));  // its answer, if any, goes unheard
    m_crlf = static_cast<sip_keepalive*>(mem_deref(m_crlf));
}

void SipRegistration::ArmTimer(int ms) {
    tmr_start(m_keepAliveTimer.get(), static_cast<uint64_t>(ms > 0 ? ms : 0), Hooks::KeepAliveTimer, this);
}
void SipRegistration::DisarmTimer() { tmr_cancel(m_keepAliveTimer.get()); }
uint32_t SipRegistration::Random() { return rand_u32(); }
void SipRegistration::Log(const std::string& text) { m_log.Info(text); }

void SipRegistration::FlowLost(const std::string& why) { LostOnline(why); }

// The registrar's binding points at an address the NAT no longer maps to us: a REGISTER
// now, from the flow as it is, puts it right (the registrar takes the address it comes from).
void SipRegistration::AddressChanged(const std::string& from, const std::string& to) {
    DC_ASSERT_ON_THREAD(OnThread());
    m_log.Info("public address moved from " + from + " to " + to + ": registering again");
    if (!SendRegister(static_cast<uint32_t>(m_config.registerExpiresS))) {
        LostOnline("the REGISTER cannot be sent");
        return;
    }
    if (m_publicMoved) m_publicMoved();
}

void SipRegistration::Failed(int code, const std::string& answer, bool heard) {
    DC_ASSERT_ON_THREAD(OnThread());
    const int reason = RegisterFailureReason(code);
    switch (m_account.state()) {
    case AccountStatus::State::Registering:
        m_account.AttemptFailed(reason, heard ? "the registrar answered " + answer : answer);
        break;
    case AccountStatus::State::Online: LostOnline("the refresh failed: " + answer); break;
    case AccountStatus::State::Lost:
        m_account.AttemptFailed(reason, reason == CAAS_REASON_REFUSED ? "re-registration refused: " + answer : answer);
        break;
    case AccountStatus::State::LoggingOut: m_account.Unregistered(false); break;
    case AccountStatus::State::Offline: break;
    }
}

}  // namespace caas
