#pragma once
// AccountStatus: the voice account's status as a plain state machine without a thread or
// a clock of its own, one for every engine. It holds the credentials, the status reported
// last and what the account is doing (offline, registering, online, lost and registering
// again, logging out); it takes events (a login or logout request, the link's outcomes, its
// timer running out) and acts only through its ports: the status reports and the SDK log,
// the calls to drop, one timer, a random source, and the link to the switch or registrar.
//
// The order of the reports is the one the voice module relies on: a status that takes the
// account's calls with it (2, the 0 that ends a logout) is reported first, the ends of the
// calls follow. The module ends its current call on that status, and a termed notice for it
// that comes later no longer matches.
//
// Thread rules: one thread drives it (the engine thread; a test's own thread); the ports
// are called only from inside its operations, on that thread. A port may feed an event
// back in from inside (a link that fails at once reports AttemptFailed from Register).
//
// Ownership: the ports are not owned and must outlive the machine.
#include <cstdint>
#include <string>

namespace caas {

// The wait before re-registration attempt number failures + 1 of a lost account (failures:
// the attempts that failed since it was lost; 0 for the first retry): firstMs doubled per
// failure and capped at maxMs, then drawn from 50-100 % of that by random (0: half of it,
// UINT32_MAX: all of it, linear between). Why the spread: a registrar or switch that
// restarts loses a whole fleet of agents within one keep-alive interval; without it they
// would all come back in lock-step, every wait.
int RetryWaitMs(int firstMs, int maxMs, int failures, uint32_t random);

class IAccountPorts {
public:
    virtual ~IAccountPorts() = default;

    // The SDK log.
    virtual void Log(bool error, const std::string& text) = 0;
    // The user status notification (the machine has logged the change already). why: the
    // reason in words, the SDK log's text of the failure ("" when none).
    virtual void StatusChanged(int oldStatus, int newStatus, int reason, const std::string& why) = 0;
    // Ends every call of the account with cause, each reported as ended.
    virtual void DropCalls(int cause) = 0;
    // The one timer: ArmTimer replaces any wait armed before; Timer() comes when it runs out.
    virtual void ArmTimer(int ms) = 0;
    virtual void DisarmTimer() = 0;
    // A random number (every value equally likely): the spread of the retry waits.
    virtual uint32_t Random() = 0;

    // ---- The link ----
    // Starts a registration attempt with Account() and Password(); again: a re-registration
    // after a lost link, on what is left of the last one. The outcome comes as Registered or
    // AttemptFailed (from inside this call when it cannot start).
    virtual void Register(bool again) = 0;
    // Unregisters the online account; the outcome comes as Unregistered. False when nothing
    // could be sent.
    virtual bool Unregister() = 0;
    // Leaves the switch or registrar without waiting for an answer (best effort): the
    // account is given up while it may still be registered there.
    virtual void Leave() = 0;
    // Forgets the registration: its connection or dialog, and whatever is on its way.
    virtual void Forget() = 0;
};

// What differs between the engines' accounts.
struct AccountSettings {
    // Named in the log lines: "switch" or "registrar".
    std::string peer;
    // Logged when a re-registration starts after the retry wait.
    std::string retryText;
    // False: the configuration is unusable and every login fails at once, for configError.
    bool configured = true;
    std::string configError;
    // A lost account registers again after RetryWaitMs(reconnectMs, retryMaxMs, failures):
    // the first retry after reconnectMs, each further wait twice the one before up to
    // retryMaxMs, all spread; a success starts the count again.
    int reconnectMs = 5000;
    int retryMaxMs = 30000;
    int unregisterMs = 2000;
    // True when the machine times the link's first attempt: without an outcome within
    // attemptTimeoutMs it fails as unreachable. False: the link times it and reports its
    // failure. A re-registration is always timed by the link, which reports its outcome
    // (a new attempt on top of one still running would only add to a struggling peer's
    // load).
    bool timesAttempts = false;
    int attemptTimeoutMs = 0;
};

class AccountStatus {
public:
    enum class State { Offline, Registering, Online, Lost, LoggingOut };

    AccountStatus(IAccountPorts& ports, AccountSettings settings);

    // ---- Requests ----
    // Registers account with password. Already online with them: online is reported again;
    // an attempt of theirs is running: its outcome follows; lost and waiting for the retry:
    // the retry comes at its time (the voice module asks again on a timer of its own while
    // the account is lost, and a fleet of agents must not hurry past the back-off that way).
    // Otherwise a logout on its way ends first, an account online or lost is left (its calls
    // end as offline) and the new one registers.
    void Login(const std::string& account, const std::string& password);
    // Status 4, then 4 -> 0 once the link confirms, its time runs out or at once when not
    // online; the calls end after the 0. Nothing while a logout is on its way, or when
    // shuttingDown and offline.
    void Logout(bool shuttingDown);

    // ---- The link's outcomes ----
    void Registered();
    // The attempt failed with a CAAS_REASON_*: a first attempt (or a refused
    // re-registration) ends as offline with reason, another re-registration is retried.
    void AttemptFailed(int reason, const std::string& why);
    // The online account's link broke (the link has logged why, the text it wrote goes
    // with the status): status 2 with reason, the calls end, and the account registers again.
    void Lost(int reason, const std::string& why = "");
    // The logout's end: confirmed by the peer, or the link gone.
    void Unregistered(bool confirmed);
    // The timer ran out.
    void Timer();

    State state() const { return m_state; }
    const std::string& Account() const { return m_account; }
    const std::string& Password() const { return m_password; }

private:
    void Attempt(bool again);
    void Failed(int reason, const std::string& why);
    void FinishLogout();
    void Report(int newStatus, int reason, const std::string& why = "");
    void Info(const std::string& text) { m_ports.Log(false, text); }
    void Error(const std::string& text) { m_ports.Log(true, text); }

    IAccountPorts& m_ports;
    const AccountSettings m_settings;
    State m_state = State::Offline;
    bool m_attempting = false;  // lost: a re-registration attempt is under way
    int m_failures = 0;         // lost: re-registration attempts failed since
    int m_status = 0;           // the status reported last
    std::string m_account, m_password;
};

}  // namespace caas
