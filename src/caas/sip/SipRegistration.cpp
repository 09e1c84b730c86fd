#include "caas/sip/SipRegistration.h"

#include "caas/AccountStatus.h"
#include "caas/HwConfig.h"
#include "caas/SdkLog.h"
#include "caas/caas.h"
#include "caas/sip/SipText.h"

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

uint64_t RefreshAfterMs(uint32_t asked, std::optional<uint32_t> expiresHeader, std::optional<uint32_t> contactExpires) {
    uint32_t granted = asked;
    if (expiresHeader) granted = *expiresHeader;
    if (contactExpires) granted = *contactExpires;
    if (granted == 0) granted = asked;
    return granted * 900ull;
}

int AnswerChallenge(char** user, char** password, const char*, void* arg) {
    const auto* c = static_cast<const SipCredentials*>(arg);
    int err = str_dup(user, c->user.c_str());
    if (!err) err = str_dup(password, c->password.c_str());
    return err;
}

// ---- libre's callbacks: on the engine thread, inside its loop ----------------------------

struct SipRegistration::Hooks {
    // Every REGISTER (a refresh and a challenge's answer too) names the address it leaves
    // from as its contact: the plain address and port (no GRUU).
    static int Send(enum sip_transp tp, const sa* src, const sa*, mbuf* mb, void* arg) {
        auto* r = static_cast<SipRegistration*>(arg);
        DC_ASSERT_ON_THREAD(r->OnThread());
        char contact[256];
        if (re_snprintf(contact, sizeof contact, "<sip:%s@%J%s>", r->m_account.Account().c_str(), src,
                        sip_transp_param(tp)) < 0)
            return ENOMEM;
        r->m_lastContact = contact;
        return mbuf_printf(mb, "Contact: %s\r\n", contact);
    }
    static void Answer(int err, const sip_msg* msg, void* arg) { static_cast<SipRegistration*>(arg)->OnAnswer(err, msg); }
    static void Refresh(void* arg) { static_cast<SipRegistration*>(arg)->Refresh(); }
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

SipRegistration::SipRegistration(struct sip* stack, const HwConfig& config, SdkLog& log, AccountStatus& account,
                                 const DuRezoviz::ThreadChecker& engineThread)
    : m_stack(stack),
      m_config(config),
      m_log(log),
      m_account(account),
      m_engineThread(engineThread),
      m_refresh(std::make_unique<tmr>()) {
    tmr_init(m_refresh.get());
}

SipRegistration::~SipRegistration() { Forget(); }

void SipRegistration::Register(bool again) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (again) {
        SendRegister(static_cast<uint32_t>(m_config.registerExpiresS));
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
    tmr_cancel(m_refresh.get());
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
                            this, "Expires: %u\r\nContent-Length: 0\r\n\r\n", expires);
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
                      "Expires: %u\r\nContent-Length: 0\r\n\r\n", m_expires) != 0)
        return false;
    m_rounds = rounds;
    return true;
}

void SipRegistration::Refresh() { SendRegister(static_cast<uint32_t>(m_config.registerExpiresS)); }

void SipRegistration::OnAnswer(int err, const sip_msg* msg) {
    DC_ASSERT_ON_THREAD(OnThread());
    if (!err && msg && msg->scode < 200) return;
    m_request = nullptr;  // the answer is final: libre lets go of the request
    if (err || !msg) {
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
    Failed(code, std::to_string(code) + " " + SdkLog::Printable(PlText(msg->reason)));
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
}

void SipRegistration::Failed(int code, const std::string& answer) {
    DC_ASSERT_ON_THREAD(OnThread());
    const int reason = RegisterFailureReason(code);
    switch (m_account.state()) {
    case AccountStatus::State::Registering:
        m_account.AttemptFailed(reason, "the registrar answered " + answer);
        break;
    case AccountStatus::State::Online:
        m_log.Error("registration refresh failed: " + answer);
        tmr_cancel(m_refresh.get());
        m_account.Lost(CAAS_REASON_CONNECTION_LOST);
        break;
    case AccountStatus::State::Lost:
        m_account.AttemptFailed(reason, reason == CAAS_REASON_REFUSED ? "re-registration refused: " + answer : answer);
        break;
    case AccountStatus::State::LoggingOut: m_account.Unregistered(false); break;
    case AccountStatus::State::Offline: break;
    }
}

}  // namespace caas
