#pragma once
// SipRegistration: the account's REGISTER client on the SIP engine's stack, the link of
// the account's status machine (AccountStatus): it registers sip:<account>@<sip_domain> at
// sip_registrar in a dialog of its own (one Call-ID, rising CSeq), answers the registrar's
// digest challenge, asks again for a longer expiry when told (423), refreshes at 90 % of
// the expiry granted, un-registers on logout, and puts farewell un-REGISTERs on the wire
// that nobody waits for (the account is replaced, or the engine stops). Outcomes go to the
// account as events; the account's timer is the engine's. A REGISTER that cannot even be
// sent (no route, no address) is a failed attempt or refresh like one unanswered.
//
// Liveness: while registered, a keep-alive (KeepAlive: which kind, when, and what its
// answers mean) keeps the flow to the registrar open through NATs and checks it; a
// keep-alive unanswered, or the stream broken, is a lost registration at once (the
// account's 1 -> 2 and its retries), and a public address seen to move registers again at
// once. The contact carries this PC's instance id (+sip.instance, reg-id=1): a client that
// died without un-registering and starts again replaces its own binding at the registrar
// rather than adding one beside a dead one. The id lives in a small file beside voice.conf.
//
// One credentials callback answers every challenge of the account (REGISTER, un-REGISTER,
// farewell, and the calls' requests): AnswerChallenge with a SipCredentials, and only where
// the engine's trust (IRegistrarTrust) allows it: the registrar's realm, from the registrar.
//
// Threads: the engine thread only, all of it (it checks). This header does not bring
// libre's: the decisions below, which read an answer as plain values, are tested without
// a stack or a socket.
//
// Ownership: the stack, the configuration, the log and the account are the engine's and
// outlive the client. A farewell owns itself and lets go of itself on its answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caas/sip/KeepAlive.h"
#include "framework/ThreadCheck.h"

struct sa;
struct sip;
struct sip_keepalive;
struct stun;
struct stun_ctrans;
struct udp_helper;
struct udp_sock;
struct tls;
struct sip_auth;
struct sip_dialog;
struct sip_msg;
struct sip_request;
struct tmr;

namespace caas {

class AccountStatus;
class LinkStatus;
class SdkLog;
struct HwConfig;

// ---- The registration's decisions, on plain values ----

// Challenges answered per REGISTER; one more means the credentials are wrong.
constexpr int kMaxAuthRounds = 2;
// Bounds of the expiry the registrar may ask for (423).
constexpr uint32_t kMaxExpires = 86400;

// A final answer to a REGISTER, as much of it as the next step depends on.
struct RegisterAnswer {
    int code = 0;             // the status code; 0: no answer at all (time-out, transport)
    uint32_t asked = 0;       // the expiry the REGISTER asked for; 0: an un-REGISTER
    int rounds = 0;           // challenges answered for this REGISTER so far
    uint32_t minExpires = 0;  // a 423's Min-Expires; 0: none
};

enum class RegisterStep {
    Done,          // 2xx: registered (or, for an un-REGISTER, gone)
    Authenticate,  // a challenge with rounds left: answer it and send again
    AskLonger,     // 423 with a usable Min-Expires: send again asking for it
    Failed,        // anything else
};
RegisterStep NextStep(const RegisterAnswer& answer);

// The status reason (CAAS_REASON_*) of a failed registration, from the registrar's status
// code (0: no answer at all).
int RegisterFailureReason(int code);

// The digest algorithm our answer to these challenges (the values of a 401's
// WWW-Authenticate or a 407's Proxy-Authenticate headers) uses, as the SIP stack chooses it:
// "SHA-256" when one of them offers it, else "MD5" (named, or no algorithm at all); else the
// first algorithm named, which we do not have (unsupported is then true); "" without a
// Digest challenge.
std::string DigestAlgorithm(const std::vector<std::string>& challenges, bool& unsupported);

// When a 2xx asked for asked seconds comes back: the expiry granted is our contact's
// expires parameter, else the Expires header, else what was asked (and what was asked when
// the one found is 0); the refresh goes out after 90 % of it, in milliseconds.
uint64_t RefreshAfterMs(uint32_t asked, std::optional<uint32_t> expiresHeader, std::optional<uint32_t> contactExpires);

// ---- This PC's instance id ----

// A version-4 UUID as text (36 characters, lower case hex and dashes).
bool IsInstanceUuid(const std::string& text);
// The instance id kept in <dir>/sip_instance: read, or made (random) and written there
// when missing or unusable. With no folder, or one that cannot be written, a new one for
// this run (said in the log: a crash may then leave a dead binding behind).
std::string LoadInstanceId(const std::string& dir, SdkLog& log);
// The contact's parameters that name the instance: ;+sip.instance="<urn:uuid:ID>";reg-id=1.
std::string InstanceParams(const std::string& id);

// ---- The credentials ----

// Whom the account's credentials may answer (the engine's PeerTrust, on the engine thread).
class IRegistrarTrust {
public:
    // A REGISTER of the account was answered from ip: one of the registrar's addresses.
    virtual void RegistrarAnswered(const std::string& ip) = 0;
    // Whether the challenge being handled, naming realm, is answered. registering: it
    // answers the account's own REGISTER, whose challenge names the registrar's realm.
    virtual bool MayAnswer(const std::string& realm, bool registering) = 0;

protected:
    ~IRegistrarTrust() = default;
};

struct SipCredentials {
    std::string user, password;
    bool registering = false;         // the account's REGISTERs' (which learn the realm)
    IRegistrarTrust* trust = nullptr;  // null: every challenge is answered
};
// libre's credentials callback (sip_auth_h): arg is a const SipCredentials* that outlives
// the request or session it was given to. libre frees the copies it gets. A challenge the
// trust refuses fails (EACCES): the request ends with it, and no digest leaves.
int AnswerChallenge(char** user, char** password, const char* realm, void* arg);

// ---- The client ----

class SipRegistration : private IKeepAlivePorts {
public:
    // trust: the engine's, outliving the client and its farewells (null: none).
    SipRegistration(struct sip* stack, const HwConfig& config, SdkLog& log, AccountStatus& account,
                    const DuRezoviz::ThreadChecker& engineThread, IRegistrarTrust* trust = nullptr);
    // Forgets the registration (Forget).
    ~SipRegistration();
    SipRegistration(const SipRegistration&) = delete;
    SipRegistration& operator=(const SipRegistration&) = delete;

    // ---- The account's link (AccountStatus's ports) ----
    // An attempt: a new registration (address, dialog, the account's credentials), or on a
    // re-registration another REGISTER on the one there is. A first attempt that cannot
    // start fails at once.
    void Register(bool again);
    // The un-REGISTER of the online account; false when it cannot be sent.
    bool Unregister();
    // A farewell un-REGISTER of the contact registered last, nobody waiting for it.
    void Leave();
    // Forgets the registration without un-registering (that, where wanted, was done
    // before); an answer still on its way is dropped, the credentials go.
    void Forget();

    // The account's credentials while it is registered (or registering): what the calls'
    // sessions answer a challenge with. Lives as long as the client.
    const SipCredentials& Credentials() const { return m_callCredentials; }

    // Called (engine thread) when our public address moved: a keep-alive's answer showed
    // it (and the REGISTER from the new one has gone out), or a REGISTER's answer did. The
    // calls' far parties still send to the old address, so the engine offers each call
    // anew from the new one.
    void OnPublicMove(std::function<void()> moved) { m_publicMoved = std::move(moved); }

    // Where the client publishes for the status query what it learns of the link: our local
    // address (the REGISTER's source), our public address (the registrar's and the
    // keep-alives' answers) and when the registrar last answered. Not owned; null: nowhere.
    void ReportTo(LinkStatus* link) { m_link = link; }

    // The TLS context of the stack's connections (sip_transport = tls; not owned, outlives
    // the client): a REGISTER that failed on its certificate check says why (TlsTrust.h).
    void UseTls(const struct tls* tls) { m_tls = tls; }

private:
    bool OnThread() const { return m_engineThread.IsCurrent(); }
    bool NewRegistration();
    bool SendRegister(uint32_t expires);
    bool Resend();
    void OnAnswer(int err, const sip_msg* msg);
    void OnRegistered(const sip_msg* msg);
    // answer: the registrar's answer ("403 Forbidden"), or, heard false, why there was
    // none that counts.
    void Failed(int code, const std::string& answer, bool heard = true);
    void Refresh();
    // A refresh that did not go out, or a flow that broke, while online: the registration
    // is lost (the account's 1 -> 2, its retries).
    void LostOnline(const std::string& why);
    // A keep-alive's answer: noted for the status query, then handed to the keep-alive.
    void Answered(KeepAliveKind kind, const std::string& publicAddress);
    // The flow the registrar answered on (its socket and address), for the keep-alives.
    void TakeFlow(const sip_msg* msg);

    // IKeepAlivePorts: the keep-alive's sends, timer and outcomes.
    bool SendStun() override;
    bool SendOptions() override;
    bool StartCrlf(int intervalMs) override;
    void StopSending() override;
    void ArmTimer(int ms) override;
    void DisarmTimer() override;
    uint32_t Random() override;
    void Log(const std::string& text) override;
    void FlowLost(const std::string& why) override;
    void AddressChanged(const std::string& from, const std::string& to) override;

    struct Hooks;  // libre's callbacks into the client (SipRegistration.cpp)

    struct sip* const m_stack;
    const HwConfig& m_config;
    SdkLog& m_log;
    AccountStatus& m_account;
    const DuRezoviz::ThreadChecker& m_engineThread;

    IRegistrarTrust* const m_trust;
    SipCredentials m_credentials;      // the REGISTERs'
    SipCredentials m_callCredentials;  // the calls'

    std::function<void()> m_publicMoved;
    LinkStatus* m_link = nullptr;
    const struct tls* m_tls = nullptr;
    sip_dialog* m_dialog = nullptr;
    sip_auth* m_auth = nullptr;
    struct sip_request* m_request = nullptr;  // the REGISTER on its way, if any
    uint32_t m_expires = 0;                   // what it asks for
    int m_rounds = 0;                         // challenges answered for it
    std::string m_lastContact;                // the contact of the last REGISTER sent
    std::unique_ptr<struct tmr> m_refresh;    // the next refresh while online
    const std::string m_instance;             // this PC's instance id

    // The keep-alive and what it sends with.
    KeepAlive m_keepAlive;
    std::unique_ptr<struct tmr> m_keepAliveTimer;
    const sip_msg* m_answer = nullptr;           // the 2xx being handled (the stream's ping needs it)
    udp_sock* m_udp = nullptr;                   // the flow's socket (udp), a reference
    std::unique_ptr<struct sa> m_registrarAddr;  // where the registrar answered from
    udp_helper* m_stunHook = nullptr;            // takes our STUN answers off the SIP socket
    struct stun* m_stun = nullptr;               // our STUN client (its own retransmissions)
    stun_ctrans* m_stunRequest = nullptr;        // the binding request on its way
    sip_dialog* m_pingDialog = nullptr;          // the OPTIONS pings' own Call-ID and CSeq
    struct sip_request* m_ping = nullptr;        // the OPTIONS on its way
    sip_keepalive* m_crlf = nullptr;             // the stream's ping (tcp)
};

}  // namespace caas
