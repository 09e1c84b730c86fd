/*
 * Runs the client side of a line-based text protocol with the voice switch on one engine thread.
 * Run takes the queued requests, sends pending output, waits for the socket, a wake-up or the
 * nearer of two deadlines, and then handles input and timers. m_reg follows the connection:
 * connect, wait for the challenge, register, online, unregister. Outgoing lines are only queued by
 * SendLine and leave through Flush, or SendPending at the stop; incoming bytes are cut into lines
 * by OnReadable and judged by OnLine according to m_reg. Failures close the connection first and
 * are then told to m_account, which is handed the reason.
 */
#include "caas/SwitchEngine.h"

#include <algorithm>

#include "caas/caas.h"

namespace caas {

namespace {

// After this many unusable lines in a row the switch is taken for broken.
const int kMaxBadLines = 16;
// Pending output above this means the switch stopped reading.
const size_t kMaxPendingOut = 1024 * 1024;
// Bytes read in one pass before other work gets its turn.
const size_t kMaxReadPerPass = 256 * 1024;

AccountSettings AccountOf(const HwConfig& config) {
    AccountSettings a;
    a.peer = "switch";
    a.retryText = "re-registering";
    // An unusable configuration gets this engine too; its logins fail.
    a.configured = config.usable;
    // Carries the reason why the file was unusable along with the flag, for the logins that fail
    // because of it.
    a.configError = config.error;
    a.reconnectMs = config.reconnectIntervalMs;
    a.retryMaxMs = config.registerRetryMaxMs;
    a.unregisterMs = config.unregisterTimeoutMs;
    a.timesAttempts = false;  // connect_timeout and register_timeout are the connection's
    return a;
}

}  // namespace

SwitchEngine::SwitchEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log)
    : EngineBase(config, events, log, kMaxSwitchCalls, AccountOf(config)) {}

// Fires once: a deadline that has passed is disarmed as it is reported, so it must be armed again
// to repeat.
bool SwitchEngine::Deadline::Due() {
    if (!m_set || Clock::now() < m_at) return false;
    m_set = false;
    return true;
}

// Gives a time-out for Net::Wait: -1 when unset, 0 when overdue, otherwise the time left, cut to
// capMs. With a cap of 60000, 90 s left gives 60000, and Run simply works out the rest in its next
// pass.
int SwitchEngine::Deadline::WaitMs(int capMs) const {
    if (!m_set) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_at - Clock::now()).count();
    if (left <= 0) return 0;
    // The cast above drops fractions, so 1 ms is added: 1.6 ms left becomes 1 and then 2. Without
    // it the wait could end just short of the deadline and Run would spin until it is due.
    return left > capMs ? capMs : static_cast<int>(left + 1);
}

// Stopped here and not left to the base class: Run uses this class's members, which are destroyed
// before the base's destructor runs.
SwitchEngine::~SwitchEngine() { Stop(); }

bool SwitchEngine::Start(std::string& error) {
    if (m_thread.joinable()) return true;
    // The wake-up channel must exist before the thread starts, since Run waits on it.
    if (!m_net.Open(error)) return false;
    return StartThread([this] { Run(); }, error);
}

// ---- The engine thread ---------------------------------------------------------------

void SwitchEngine::Run() {
    for (;;) {
        for (Request& r : TakeRequests()) {
            if (r.kind == Request::Stop) {
                // Leave the switch politely, best effort: one non-blocking send of what is
                // pending, no waiting for an answer.
                Leave();
                m_log.Info("engine stopped");
                return;
            }
            Dispatch(r);
        }
        // Sends what the requests above have queued before going to sleep.
        Flush();

        const int connection = m_deadline.WaitMs(60000), account = m_accountDeadline.WaitMs(60000);
        // -1 means no deadline, so it must not win the minimum: -1 and 2000 give 2000, 5000 and
        // 2000 give 2000, and only two unset deadlines give -1, a wait without limit.
        const int timeout = connection < 0 ? account : account < 0 ? connection : std::min(connection, account);
        bool connecting = m_reg == Reg::Connecting;
        bool readable = false, writable = false;
        // While connecting, only writability matters, as it marks the end of the connect. Later,
        // writability is asked for only while output is pending; otherwise an idle socket, which
        // is nearly always writable, would keep ending the wait.
        m_net.Wait(m_sock, m_sock != Net::kInvalid && !connecting, connecting || !m_out.empty(), timeout, readable,
                   writable);
        if (writable) {
            if (connecting)
                OnConnectDone();
            else
                Flush();
        }
        // The writable branch may have closed the connection, so the socket is checked again.
        if (readable && m_sock != Net::kInvalid) OnReadable();
        CheckTimers();
    }
}

void SwitchEngine::DoAccept(uint32_t id) {
    std::string ref;
    if (!MarkAccepted(id, &ref)) return;
    // Accepting does not connect the call by itself: it is marked, and the switch's CONNECTED then
    // moves it on (OnOnlineLine).
    if (m_reg == Reg::Online) SendLine("ACCEPT " + ref);
}

void SwitchEngine::DoDtmf(uint32_t id, char digit) {
    CallRec c;
    if (!GetCall(id, c)) return;
    if (m_reg == Reg::Online) SendLine("DTMF " + c.ref + " " + std::string(1, digit));
}

// ---- The account's link ----------------------------------------------------------------

void SwitchEngine::Register(bool /*again*/) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // A registration, first or repeated, starts on a fresh connection, with no half line or unsent
    // output left from the old one.
    CloseConnection();
    StartConnect();
}

bool SwitchEngine::Unregister() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // False when not online: nothing is sent then, and there is no answer to wait for.
    if (m_reg != Reg::Online) return false;
    SendLine("UNREGISTER");
    m_reg = Reg::Unregistering;
    m_deadline.Disarm();  // the account's timer waits for the answer
    return true;
}

void SwitchEngine::Leave() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (m_reg == Reg::Online) SendLine("UNREGISTER");
    // SendPending and not Flush: a failed send must not be reported to the account as a lost link
    // while the engine is stopping.
    SendPending();
    CloseConnection();
}

void SwitchEngine::Forget() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    CloseConnection();
}

void SwitchEngine::StartConnect() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    std::string error;
    m_log.Info("connecting to the switch " + m_config.switchHost + ":" + std::to_string(m_config.switchPort));
    m_sock = m_net.ConnectStart(m_config.switchHost, m_config.switchPort, error);
    if (m_sock == Net::kInvalid) {
        LoginFailed(CAAS_REASON_UNREACHABLE, error);
        return;
    }
    // A connect that finished at once takes this way too: the next Wait finds the socket writable
    // and OnConnectDone runs.
    m_reg = Reg::Connecting;
    m_deadline.Arm(m_config.connectTimeoutMs);
}

void SwitchEngine::OnConnectDone() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // Writable only means that the connect has ended; the error code tells whether it succeeded.
    int err = m_net.ConnectResult(m_sock);
    if (err != 0) {
        LoginFailed(CAAS_REASON_UNREACHABLE, "connect: " + Net::ErrorText(err));
        return;
    }
    m_log.Info("connected to the switch; waiting for its challenge");
    m_reg = Reg::WaitChallenge;
    m_badLines = 0;
    // Armed once for the whole handshake and not again when the challenge arrives. With 5 s, a
    // challenge after 4 s leaves 1 s for the answer to REGISTER.
    m_deadline.Arm(m_config.registerTimeoutMs);
}

void SwitchEngine::DoCall(uint32_t id) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    CallRec c;
    if (!GetCall(id, c)) return;  // hung up before it was placed
    // The number becomes an argument of a protocol line, so it is checked before anything is sent.
    if (!IsToken(c.number)) {
        m_log.Error("call " + std::to_string(id) + " not placed: bad number \"" + SdkLog::Printable(c.number) + "\"");
        EndCall(id, CAAS_CAUSE_BAD_NUMBER);
        return;
    }
    if (m_account.state() != AccountStatus::State::Online) {
        m_log.Error("call " + std::to_string(id) + " to " + c.number + " not placed: not online");
        EndCall(id, CAAS_CAUSE_OFFLINE);
        return;
    }
    if (NotPlacedWhenFull(id, c.number)) return;
    m_log.Info("call " + std::to_string(id) + " to " + c.number);
    SendLine("CALL " + c.ref + " " + c.number);
    ReportCall(id, CAAS_CALL_STATE_CALLING, CAAS_CAUSE_NONE);
}

void SwitchEngine::DoTerm(uint32_t id) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    CallRec c;
    if (!GetCall(id, c)) return;
    m_log.Info("call " + std::to_string(id) + " hung up here");
    // The call ends here at once without waiting for the switch. Without a registered link no TERM
    // is sent and the call ends on this side only.
    if (m_reg == Reg::Online) SendLine("TERM " + c.ref);
    EndCall(id, TermCause(c));
}

bool SwitchEngine::FindByRef(const std::string& ref, CallRec& out) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    MutexLock lock(m_callsMutex);
    for (auto& kv : m_calls) {
        if (kv.second.ref == ref) {
            // Handed out as a copy, so the caller works on it without holding the lock.
            out = kv.second;
            return true;
        }
    }
    return false;
}

void SwitchEngine::LoginFailed(int reason, const std::string& why) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // Closed before the account is told, so that whatever it does next starts from Idle with empty
    // buffers.
    CloseConnection();
    m_account.AttemptFailed(reason, why);
}

void SwitchEngine::LinkLost(int reason, const std::string& why) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    const std::string text = "switch link lost: " + why;
    m_log.Error(text);
    CloseConnection();
    m_account.Lost(reason, text);
}

// The connection went away during a logout: no new login attempt is due, and false tells the
// account that the switch did not confirm.
void SwitchEngine::LogoutLinkGone() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    CloseConnection();
    m_account.Unregistered(false);
}

// Brings the connection back to its starting state and may be called when there is none. Buffers
// and deadline go with the socket, or a later connection would inherit them.
void SwitchEngine::CloseConnection() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (m_sock != Net::kInvalid) m_net.Close(m_sock);
    m_sock = Net::kInvalid;
    m_reg = Reg::Idle;
    m_in.clear();
    m_out.clear();
    m_deadline.Disarm();
}

void SwitchEngine::CheckTimers() {
    // The account's timer goes first; if its step closes the connection, the deadline checked next
    // is already disarmed.
    if (m_accountDeadline.Due()) m_account.Timer();
    if (!m_deadline.Due()) return;
    switch (m_reg) {
    case Reg::Connecting:
        LoginFailed(CAAS_REASON_UNREACHABLE, "connect timed out");
        break;
    case Reg::WaitChallenge:
    case Reg::Registering:
        LoginFailed(CAAS_REASON_PROTOCOL, "the switch did not answer the registration in time");
        break;
    case Reg::Online:
        // Keep-alive: a switch that went silent without closing is found this way.
        if (m_pingOutstanding) {
            LinkLost(CAAS_REASON_CONNECTION_LOST, "the switch stopped answering");
        } else {
            SendLine("PING");
            m_pingOutstanding = true;
            // The reply gets the registration time-out. With 30 s and 5 s, a switch gone silent is
            // given up about 35 s after its last line.
            m_deadline.Arm(m_config.registerTimeoutMs);
        }
        break;
    default:
        break;
    }
}

void SwitchEngine::ArmKeepAlive() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    m_pingOutstanding = false;
    // With keep-alives off the deadline still has to be disarmed: right after REGISTERED it is the
    // handshake's, and would fire while online and send a PING.
    if (m_config.keepAliveIntervalMs > 0)
        m_deadline.Arm(m_config.keepAliveIntervalMs);
    else
        m_deadline.Disarm();
}

// Only queues the line; without a connection it is dropped. logText replaces the line in the log,
// which keeps the registration digest out of it.
void SwitchEngine::SendLine(const std::string& line, const std::string& logText) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (m_sock == Net::kInvalid) return;
    m_log.Info("send: " + (logText.empty() ? SdkLog::Printable(line) : logText));
    m_out += line;
    m_out += '\n';
}

void SwitchEngine::Flush() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    while (!m_out.empty() && m_sock != Net::kInvalid && m_reg != Reg::Connecting) {
        long n = m_net.Send(m_sock, m_out.data(), m_out.size());
        // The socket takes no more for now; what is left in m_out makes Run wait for it to turn
        // writable.
        if (n == -1) break;
        if (n < 0) {
            // The same failure means something different in each state: a lost link when online,
            // the end of a logout, or a failed login attempt.
            if (m_reg == Reg::Online)
                LinkLost(CAAS_REASON_CONNECTION_LOST, "send failed");
            else if (m_reg == Reg::Unregistering)
                LogoutLinkGone();
            else
                LoginFailed(CAAS_REASON_UNREACHABLE, "send failed");
            return;
        }
        // A send may take only a part: of 100 bytes with 60 taken, the last 40 stay queued in
        // order.
        m_out.erase(0, static_cast<size_t>(n));
    }
    if (m_out.size() > kMaxPendingOut && m_reg == Reg::Online)
        LinkLost(CAAS_REASON_PROTOCOL, "the switch does not read what is sent to it");
}

void SwitchEngine::SendPending() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    while (!m_out.empty() && m_sock != Net::kInvalid && m_reg != Reg::Connecting) {
        long n = m_net.Send(m_sock, m_out.data(), m_out.size());
        if (n < 0) return;
        m_out.erase(0, static_cast<size_t>(n));
    }
}

void SwitchEngine::OnReadable() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    char buf[16384];
    size_t total = 0;
    Net::Sock sock = m_sock;
    // Stops at the limit even if more has arrived; the next Wait reports the socket readable
    // again, and requests and timers get their turn in between.
    while (m_sock == sock && total < kMaxReadPerPass) {
        long n = m_net.Recv(m_sock, buf, sizeof buf);
        if (n == -1) return;
        if (n <= 0) {
            std::string why = n == 0 ? "the switch closed the connection" : "receive failed";
            if (m_reg == Reg::Online)
                LinkLost(CAAS_REASON_CONNECTION_LOST, why);
            else if (m_reg == Reg::Unregistering)
                LogoutLinkGone();
            else
                LoginFailed(CAAS_REASON_UNREACHABLE, why);
            return;
        }
        total += static_cast<size_t>(n);
        m_in.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            // A line may arrive in pieces: "PI" stays in m_in until "NG\r\n" follows, and OnLine
            // then gets "PING".
            size_t nl = m_in.find('\n', start);
            if (nl == std::string::npos) break;
            std::string line = m_in.substr(start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            OnLine(line);
            if (m_sock != sock) return;  // the line ended the connection
        }
        m_in.erase(0, start);
        // Whole lines are already removed, so this measures an unfinished line, which could
        // otherwise grow without end.
        if (m_in.size() > kMaxLine) {
            if (m_reg == Reg::Online)
                LinkLost(CAAS_REASON_PROTOCOL, "line from the switch too long");
            else if (m_reg == Reg::Unregistering)
                LogoutLinkGone();
            else
                LoginFailed(CAAS_REASON_PROTOCOL, "line from the switch too long");
            return;
        }
    }
}

void SwitchEngine::OnLine(const std::string& line) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    SwitchLine m;
    bool ok = ParseSwitchLine(line, m);
    if (ok) m_log.Info("recv: " + SdkLog::Printable(line));
    switch (m_reg) {
    case Reg::WaitChallenge:
        // The challenge's argument goes into the digest with account and password, so the password
        // itself is not sent.
        if (ok && m.verb == "CHALLENGE" && m.args.size() == 1 && IsToken(m.args[0])) {
            m_reg = Reg::Registering;
            const std::string& account = m_account.Account();
            SendLine("REGISTER " + account + " " + RegisterDigest(m.args[0], account, m_account.Password()),
                     "REGISTER " + SdkLog::Printable(account) + " <digest>");
            return;
        }
        break;
    case Reg::Registering:
        if (ok && m.verb == "REGISTERED") {
            // Replaces the handshake's deadline with the keep-alive's.
            ArmKeepAlive();
            m_reg = Reg::Online;
            m_badLines = 0;
            // The service number is optional: if missing or malformed it is empty, and the
            // registration still stands.
            m_serviceNumber = !m.args.empty() && IsToken(m.args[0]) ? m.args[0] : std::string();
            m_account.Registered();
            return;
        }
        if (ok && m.verb == "REFUSED") {
            LoginFailed(CAAS_REASON_REFUSED, "refused by the switch: " + SdkLog::Printable(line));
            return;
        }
        break;
    case Reg::Online:
        ArmKeepAlive();  // any line shows the switch is alive
        m_link.Answered();
        if (ok) {
            OnOnlineLine(m);
            return;
        }
        break;
    case Reg::Unregistering:
        if (ok && m.verb == "UNREGISTERED") {
            CloseConnection();
            m_account.Unregistered(true);
        }
        return;  // anything else: the logout ends by answer or time-out anyway
    default:
        return;
    }
    if (ok && m.verb == "PING") {
        SendLine("PONG");
        return;
    }
    // Nothing usable.
    m_log.Error("ignored line from the switch: " + SdkLog::Printable(line));
    // During the handshake a single unusable line fails the attempt; the count of bad lines
    // applies only when online.
    if (m_reg != Reg::Online) {
        LoginFailed(CAAS_REASON_PROTOCOL, "unexpected answer to the registration");
        return;
    }
    // Sixteen bad lines in a row are put up with; the seventeenth ends the link.
    if (++m_badLines > kMaxBadLines) LinkLost(CAAS_REASON_PROTOCOL, "the switch sends garbage");
}

void SwitchEngine::OnOnlineLine(const SwitchLine& m) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    const std::string& verb = m.verb;
    const std::string ref = m.args.empty() ? std::string() : m.args[0];
    CallRec c;
    // An unknown reference is no error in the branches below: the call may have ended here while
    // the switch's line was on its way.
    bool known = !ref.empty() && FindByRef(ref, c);
    bool usable = true;
    if (verb == "PING") {
        SendLine("PONG");
    } else if (verb == "PONG") {
        // The answer to our keep-alive; ArmKeepAlive has taken note.
    } else if (verb == "INVITE" && (m.args.size() == 1 || m.args.size() == 2) && IsToken(ref) && ref[0] == 'i') {
        // A malformed caller number is dropped, not the call, which is then reported with an empty
        // number.
        const std::string number = m.args.size() == 2 && IsToken(m.args[1]) ? m.args[1] : std::string();
        if (known) {
            m_log.Error("INVITE for a call already known: " + SdkLog::Printable(ref));
        } else if (uint32_t id = AddIncomingCall(ref, number)) {
            m_log.Info("incoming call " + std::to_string(id) + " from " + number);
            ReportCall(id, CAAS_CALL_STATE_INCOMING, CAAS_CAUSE_NONE);
        } else {
            m_log.Error("INVITE " + SdkLog::Printable(ref) + " rejected: too many calls");
            // The switch is told at once, so that the caller is not left ringing for a call that
            // was not taken in.
            SendLine("TERM " + ref);
        }
    } else if (verb == "ALERTING" && m.args.size() == 1) {
        // Ringing is reported for outgoing calls not yet answered; anything else is ignored.
        if (known && MoveCall(c.id, CAAS_CALL_STATE_ALERTING, [](const CallRec& r) {
                return !r.incoming && r.state != CAAS_CALL_STATE_CONNECTED;
            }))
            ReportCall(c.id, CAAS_CALL_STATE_ALERTING, CAAS_CAUSE_NONE);
    } else if (verb == "CONNECTED" && m.args.size() == 1) {
        // An incoming call connects only after this side accepted it.
        if (known && MoveCall(c.id, CAAS_CALL_STATE_CONNECTED, [](const CallRec& r) {
                return r.state != CAAS_CALL_STATE_CONNECTED && (!r.incoming || r.accepted);
            }))
            ReportCall(c.id, CAAS_CALL_STATE_CONNECTED, CAAS_CAUSE_NONE);
    } else if (verb == "TERMED" && (m.args.size() == 1 || m.args.size() == 2)) {
        if (known) EndCall(c.id, CauseFromWord(m.args.size() == 2 ? m.args[1] : std::string()));
    } else if (verb == "REGISTERED" || verb == "UNREGISTERED" || verb == "CHALLENGE" || verb == "REFUSED") {
        // Out of turn; harmless.
    } else {
        // Unknown verbs end up here, and so do known ones with a wrong number of arguments, such
        // as ALERTING without a reference.
        usable = false;
    }
    if (usable) {
        // Only bad lines in a row count: after sixteen of them one usable line starts the count
        // again from 0.
        m_badLines = 0;
        return;
    }
    m_log.Error("ignored line from the switch: " + SdkLog::Printable(m.verb));
    if (++m_badLines > kMaxBadLines) LinkLost(CAAS_REASON_PROTOCOL, "the switch sends garbage");
}

}  // namespace caas
