/*
 * Runs the voice account through offline, registering, online, lost and logging out, acting only
 * through the ports it was given. Login and Logout start a change; Registered, AttemptFailed,
 * Lost, Unregistered and Timer feed the outcomes back in, and an event that does not fit the
 * current state is dropped. m_state is what the account is doing, m_status what was last reported,
 * and the two can differ for a while. A port may call back in from inside, so state and timer are
 * set before Register is called.
 */
#include "caas/AccountStatus.h"

#include <utility>

#include "caas/SdkLog.h"
#include "caas/caas.h"

namespace caas {

// The 64-bit value cannot overflow: doubling stops once maxMs is reached, and the product below
// stays under 2^63. With 5000, 30000 and 3 failures it goes 5000, 10000, 20000, 40000, is capped
// to 30000, and random picks 15000 to 30000.
int RetryWaitMs(int firstMs, int maxMs, int failures, uint32_t random) {
    if (firstMs < 1) firstMs = 1;
    if (maxMs < 1) maxMs = 1;
    int64_t value = firstMs;
    for (int i = 0; i < failures && value < maxMs; ++i) value *= 2;
    if (value > maxMs) value = maxMs;
    const int64_t half = value / 2;
    return static_cast<int>(half + (value - half) * static_cast<int64_t>(random) / UINT32_MAX);
}

AccountStatus::AccountStatus(IAccountPorts& ports, AccountSettings settings)
    : m_ports(ports), m_settings(std::move(settings)) {}

void AccountStatus::Login(const std::string& account, const std::string& password) {
    Info("login requested for account " + SdkLog::Printable(account) + " (password not logged)");
    if (!m_settings.configured) {
        const std::string text = "login impossible: " + m_settings.configError;
        Error(text);
        Report(CAAS_STATUS_OFFLINE, CAAS_REASON_NOT_CONFIGURED, text);
        return;
    }
    // Offline or logging out with the same credentials falls through to a new attempt, so a user
    // can try again after a failure.
    if (account == m_account && password == m_password) {
        if (m_state == State::Online) {
            Report(CAAS_STATUS_ONLINE, CAAS_REASON_OK);  // already online: say so again
            return;
        }
        // The outcome of the running attempt follows, or the retry at its time.
        if (m_state == State::Registering || m_state == State::Lost) return;
    }
    if (m_state == State::LoggingOut) FinishLogout();  // the logout ends (4 -> 0) before the new login
    if (m_state == State::Online || m_state == State::Lost) {
        // Another account: the old one leaves, and its calls end.
        m_ports.Leave();
        m_ports.DropCalls(CAAS_CAUSE_OFFLINE);
    }
    // Runs for a first attempt still under way too, so that a late outcome of the old credentials
    // is not taken for the new ones'.
    m_ports.Forget();
    m_account = account;
    m_password = password;
    Attempt(false);
}

void AccountStatus::Attempt(bool again) {
    m_state = again ? State::Lost : State::Registering;
    // Set before Register: a re-registration that fails at once would otherwise be dropped by
    // AttemptFailed as not ours, and no retry would be armed.
    m_attempting = true;
    if (!again) m_failures = 0;
    if (m_settings.timesAttempts && !again)
        m_ports.ArmTimer(m_settings.attemptTimeoutMs);
    else
        m_ports.DisarmTimer();
    // Must stay last. A failure from inside may arm the retry timer, which a later DisarmTimer
    // would cancel.
    m_ports.Register(again);  // may fail at once (AttemptFailed from inside)
}

void AccountStatus::Logout(bool shuttingDown) {
    Info("logout requested");
    if (shuttingDown && m_state == State::Offline) return;  // nothing to end
    if (m_state == State::LoggingOut) return;              // already on its way out
    Report(CAAS_STATUS_LOGGING_OUT, CAAS_REASON_OK);
    // Only an online account with a request really sent waits for an answer; the timer bounds that
    // wait.
    if (m_state == State::Online && m_ports.Unregister()) {
        m_state = State::LoggingOut;
        m_attempting = false;
        m_ports.ArmTimer(m_settings.unregisterMs);
        return;
    }
    // Not (or no longer) registered for sure: what the peer may still hold goes.
    m_ports.Leave();
    FinishLogout();
}

void AccountStatus::FinishLogout() {
    // Login also calls this to cut a pending logout short, so it must leave nothing of the old
    // account behind: credentials, timer and calls all go.
    m_ports.Forget();
    // The credentials answered the un-registration's challenge; now they go.
    m_account.clear();
    m_password.clear();
    m_state = State::Offline;
    m_attempting = false;
    m_ports.DisarmTimer();
    Report(CAAS_STATUS_OFFLINE, CAAS_REASON_OK);
    m_ports.DropCalls(CAAS_CAUSE_OFFLINE);
}

void AccountStatus::Registered() {
    if (m_state != State::Registering && m_state != State::Lost) return;  // a refresh, or out of turn
    Info("registered");
    m_state = State::Online;
    m_attempting = false;
    m_failures = 0;
    m_ports.DisarmTimer();
    Report(CAAS_STATUS_ONLINE, CAAS_REASON_OK);
}

void AccountStatus::AttemptFailed(int reason, const std::string& why) {
    if (m_state == State::Lost && !m_attempting) return;  // no attempt of ours is running
    if (m_state == State::Lost && reason != CAAS_REASON_REFUSED) {
        // Re-registering after a lost link: status 2 was reported; keep trying, each wait
        // longer.
        m_attempting = false;
        // Counted before the wait is computed, so the first failed retry already doubles it: 5000
        // ms becomes 10000, drawn from 5000 to 10000.
        ++m_failures;
        const int wait = RetryWaitMs(m_settings.reconnectMs, m_settings.retryMaxMs, m_failures, m_ports.Random());
        Error("re-registration failed (" + why + "); next attempt in " + std::to_string(wait) + " ms");
        m_ports.ArmTimer(wait);
        return;
    }
    if (m_state == State::Registering || m_state == State::Lost) Failed(reason, why);
}

void AccountStatus::Failed(int reason, const std::string& why) {
    const std::string text = "login failed: " + why;
    Error(text);
    m_ports.Forget();
    m_state = State::Offline;
    m_attempting = false;
    m_ports.DisarmTimer();
    Report(CAAS_STATUS_OFFLINE, reason, text);
}

void AccountStatus::Lost(int reason, const std::string& why) {
    if (m_state != State::Online) return;
    Report(CAAS_STATUS_NET_LOST, reason, why);
    m_ports.DropCalls(CAAS_CAUSE_NET_LOST);
    m_state = State::Lost;
    m_attempting = false;
    m_failures = 0;
    m_ports.ArmTimer(RetryWaitMs(m_settings.reconnectMs, m_settings.retryMaxMs, 0, m_ports.Random()));
}

void AccountStatus::Unregistered(bool confirmed) {
    if (m_state != State::LoggingOut) return;
    if (confirmed) Info("unregistered");
    FinishLogout();
}

void AccountStatus::Timer() {
    switch (m_state) {
    case State::Registering:
        if (m_settings.timesAttempts)
            Failed(CAAS_REASON_UNREACHABLE, "no answer from the " + m_settings.peer + " within " +
                                                std::to_string(m_settings.attemptTimeoutMs) + " ms");
        break;
    case State::Lost:
        // Calling Attempt here would start a second registration on top of the running one.
        if (m_attempting) break;  // the link times its attempt
        Info(m_settings.retryText);
        Attempt(true);
        break;
    case State::LoggingOut:
        Error("the " + m_settings.peer + " did not confirm the logout in time");
        FinishLogout();
        break;
    case State::Offline:
    case State::Online: break;
    }
}

void AccountStatus::Report(int newStatus, int reason, const std::string& why) {
    const int old = m_status;
    m_status = newStatus;
    Info("user status " + std::to_string(old) + " -> " + std::to_string(newStatus) + " reason " +
         std::to_string(reason));
    m_ports.StatusChanged(old, newStatus, reason, why);
}

}  // namespace caas
