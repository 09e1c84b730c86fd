#pragma once
// DialSession: the agent's session with the login service and the dial server, as a plain
// state machine without a thread of its own. It holds the account, the connection flags,
// the requests awaiting an answer and which of the four timers run; it takes events (a
// login or logout command, a timer expiry, a connect outcome, a close, a packet, a call
// event of the voice line) and acts only through its ports: the transport, the timers,
// the voice line and the host (queue, HTTP, the wait for the voice logout).
//
// Thread rules: one thread drives a session (the dial module's task thread; a test's own
// thread). Every operation runs on that thread, except State(), which is safe from any
// thread. Ports are called only from inside these operations, on that thread.
//
// Sessions that must not stay open at the dial server: a session is written to the journal
// (IDialJournal, SessionJournal.h) just before its session_start goes out, and cleared just
// after its session_end went out. The sessions a crashed run left in it (RecoverSessions),
// and those of this run whose end could not be sent before their login session was over,
// are reported ended right after the next login answer, whoever logs in: the first with
// the time of this run's start, the others with the time they ended. Their session_end
// carries what their session_start carried (the id6d and company of that login).
//
// Ownership: the ports are not owned and must outlive the session.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>

#include "contracts/VoiceLine.h"
#include "framework/QvTime.h"
#include "nginxcomm/SessionJournal.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadMutex.h"
#include "framework/TimerFlags.h"
#include "protocol/DialPacket.h"

// The four timers of the session. All repeat; each fires first on the loop's next pass.
enum class DialTimer { Login = 0, Connect = 1, Heartbeat = 2, Quit = 3 };

// Timer port: arms, disarms and restarts the wait of the session's timers. The session
// keeps track of which run; it calls Start only for a stopped timer and Stop and Restart
// only for a running one.
class IDialTimers {
public:
    virtual ~IDialTimers() = default;
    virtual void Start(DialTimer timer, int intervalSeconds) = 0;
    virtual void Stop(DialTimer timer) = 0;
    // The current wait counts afresh from now (the next expiry one interval away).
    virtual void Restart(DialTimer timer) = 0;
    // The monotonic clock the timers run on.
    virtual DuRezoviz::CQvTime Now() = 0;
};

// Transport port: the connection to the dial server.
class IDialTransport {
public:
    virtual ~IDialTransport() = default;
    // Starts connecting to the configured dial server domains in order, from the one at
    // index firstDomain (modulo the list's length), wrapping around to those before it.
    // The outcome comes back once, as OnConnected (with the index of the domain that took
    // the connection) or OnConnectFailed (possibly from inside this call), unless Close
    // comes first.
    virtual void Connect(size_t firstDomain) = 0;
    // Sends an encoded packet; failures are the transport's to log.
    virtual void Send(const DialPacketPtr& packet) = 0;
    // Closes the connection, or abandons a connect attempt. No event follows.
    virtual void Close() = 0;
};

// Host port: what the session needs of the thread that drives it.
class IDialHost {
public:
    virtual ~IDialHost() = default;
    // Puts a login command back at the end of the queue, to be handled again.
    virtual void RequeueLogin(const std::string& callid, const std::string& callsecret) = 0;
    // Queues a logout command (the server's "quit" for this agent).
    virtual void QueueLogout(const std::string& callid, const std::string& callsecret) = 0;
    // Forgets any earlier report of the voice line's logout: called just before the voice
    // line is asked to log out, so that WaitVoiceExit counts the report of that logout
    // even when it comes before the wait begins.
    virtual void ExpectVoiceExit() = 0;
    // Blocks until the voice line reports its account logged out (since ExpectVoiceExit),
    // or the time runs out. True when the report came.
    virtual bool WaitVoiceExit(int seconds) = 0;
    // One HTTP POST of a form body; 0 when a 2xx answer arrived (its body in answer).
    // Otherwise the failure's number (CHttpClient's results) and, in cause, its words
    // ("" leaves them to CHttpClient::ResultWords of the number).
    virtual int HttpPost(const std::string& url, const std::string& body, std::string& answer,
                         std::string& cause) = 0;
    // Runs fn on the driving thread after everything queued so far (dropped if the
    // thread ends first).
    virtual void Defer(std::function<void()> fn) = 0;
};

struct DialSettings {
    std::string loginUrl;
    int loginInterval = 5;      // seconds between HTTP login attempts
    int connectInterval = 5;    // seconds between connect attempts and login-request resends
    int heartbeatInterval = 6;  // seconds between heartbeats
};

// A call event of the voice line, as the dial server is told of it.
struct CallReport {
    std::string sessionId;
    std::string caller;
    std::string callee;
    DuRezoviz::CQvTime time;  // wall clock: when the call connected or ended
    std::string type;         // "in" or "out"
};

// The session as the status query sees it: one copy taken under the state lock.
struct DialStatus {
    int32_t state = 0;            // DialSession::State
    bool connecting = false;      // a connect attempt is under way
    bool connected = false;       // a connection to the dial server is open
    bool loginAnswered = false;   // the dial server answered the login on this connection
    bool relink = false;          // the next login request says it is a reconnect
    size_t domain = 0;            // index of the configured domain of the connection
    DuRezoviz::CQvTime lastAnswer;   // the timers' clock: the server's last packet on this connection; 0: none
    std::string lastError;           // the session's last failure in words (empty: none)
    DuRezoviz::CQvTime lastErrorAt;  // the timers' clock: when
};

class DialSession {
public:
    enum State : int32_t { Idle = 0, LoggedIn = 1, LoggingOut = 2 };

    static constexpr int kQuitIntervalSeconds = 3;
    static constexpr int kVoiceExitWaitSeconds = 3;
    // More outstanding heartbeats than this at a heartbeat expiry start a reconnect.
    static constexpr size_t kMaxOutstandingHeartbeats = 4;
    // Resends of an unanswered login request before the connection is given up.
    static constexpr int kMaxLoginResends = 3;
    // Session reports held while the server cannot take them; the oldest goes first.
    static constexpr size_t kMaxHeldReports = 64;
    // Tloss packets remembered per connection, to know the answers to them.
    static constexpr size_t kMaxTlossIds = 8;
    static constexpr size_t kJsonBufferSize = 8 * 1024;
    static constexpr size_t kJsonChunkSize = 64 * 1024;

    DialSession(const DialSettings& settings, IDialTransport& transport, IDialTimers& timers, IDialHost& host,
                IVoiceLine* line);
    DialSession(const DialSession&) = delete;
    DialSession& operator=(const DialSession&) = delete;

    // ---- any thread ----
    int32_t GetState() const;
    DialStatus GetStatus() const;

    // ---- the driving thread ----
    // The voice line (not owned; null: none). Before the first event.
    void SetVoiceLine(IVoiceLine* line) { m_line = line; }
    // The journal of open sessions (not owned; null: none). Before the first event.
    void SetJournal(IDialJournal* journal) { m_journal = journal; }
    // Takes the sessions an earlier run left open in the journal, to be reported ended at
    // now (the wall clock: this run's start) after the next login answer. Once, after
    // SetJournal and before the first event.
    void RecoverSessions(const DuRezoviz::CQvTime& now);
    // Commands of the desktop application.
    void OnLoginCommand(const std::string& callid, const std::string& callsecret);
    void OnLogoutCommand(const std::string& callid, const std::string& callsecret);
    // The voice account is online.
    void OnVoiceOnline();
    void OnTimer(DialTimer timer);
    // Outcome of the transport's Connect; domain: the index of the configured domain
    // that took the connection.
    void OnConnected(size_t domain = 0);
    void OnConnectFailed();
    // The connection closed (peer, network, or a send-queue bound).
    void OnClosed();
    // A complete packet, as the socket poll delivers it: it answers every outstanding
    // heartbeat. True when the packet is to be handled (OnPacketArrival) in queue order.
    bool OnPacket(const DialPacketPtr& packet);
    void OnPacketArrival(const DialPacketPtr& packet);
    // Call events of the voice line.
    void OnCallIn(const std::string& caller, const std::string& callee);
    void OnAlerting(const std::string& caller, const std::string& callee);
    void OnSessionStart(const CallReport& report);
    void OnSessionEnd(const CallReport& report);
    // The voice line refused a callout because the line is held: the conflict describes
    // the line as one snapshot taken when it refused.
    void OnCallConflict(const LineSnapshot& line);
    // The driving thread ends: every timer stops.
    void OnExit();

private:
    using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
    using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;

    struct Account {
        std::string companyId, id6d, ims, pwd, display, uuid;
    };

    // Login and logout
    void LoginHttp();
    void NoteLoginHttpOutcome(int rc, const std::string& cause);
    void ParseLoginSuccess(const JsonValue& doc);
    void ParseLoginError(const JsonValue& doc);
    void OnLoginSuccess(const Account& account);
    void OnLoginError();
    void ClearAccount();
    void ResetSession();
    void SetState(int32_t state);
    // Copies the connection's flags where GetStatus reads them; after every event that may
    // change them.
    void PublishStatus();
    // The session's last failure in words, for the status query.
    void NoteError(const std::string& text);
    void ReleaseParkedLogins();

    // Connection
    void StartConnectTimer();
    void StopHeartbeat();
    void OnConnectTimer();
    void OnHeartbeatTimer();
    void OnQuitTimer();
    void OnLoginAnswer();
    void NewConnection();
    void MaybeSendTloss(const CQvDialPacketBase& packet);
    // OnPacketArrival's work on a packet it did not drop.
    void OnArrival(const DialPacketPtr& packet, uint16_t direction);
    // A session start or end: sent now when the server can take it, held otherwise.
    void ReportSession(bool end, const CallReport& report);
    void SendSessionReport(bool end, const CallReport& report);
    // A session_end whose start went out cannot go out in its own login session: it waits
    // for the next login answer. False when its start never went out.
    bool KeepUnreportedEnd(const CallReport& report);
    void SendLeftoverEnds();
    // Whether reports can go out now: connected, and this connection's login answered.
    bool CanReport() const { return m_connected && m_loginAnswered; }
    // Builds a request with the packet allocator, sends it when the build succeeded, and
    // clears the allocator. False (Error line, nothing sent) when the build failed.
    bool SendRequest(const DialPacketPtr& packet);
    // Sends the callin of m_callIn and notes its packet id.
    void SendCallIn();
    // Drops the sent session report that packetId acknowledges; false when none is.
    bool ForgetAcknowledged(const std::string& packetId);
    void Send(const DialPacketPtr& packet);

    // Server commands
    void OnServerRequest(const DialPacketPtr& packet);
    void DispatchCommand(const JsonValue& command);
    void OnCallout(const JsonValue& command);
    void OnSendDtmf(const JsonValue& command);
    void OnCallOn(const JsonValue& command);
    void OnCallOff(const JsonValue& command);
    void OnQuitCommand(const JsonValue& command);
    void ReportConflict(const LineSnapshot& line);
    LineSnapshot SnapshotLine() const;

    // Timers
    void StartTimer(DialTimer timer, int intervalSeconds);
    void StopTimer(DialTimer timer);
    bool TimerRunning(DialTimer timer) const { return m_timerRunning.Running(timer); }

    const DialSettings m_settings;
    IDialTransport& m_transport;
    IDialTimers& m_timers;
    IDialHost& m_host;
    IVoiceLine* m_line;
    IDialJournal* m_journal = nullptr;

    mutable DuRezoviz::CQvThreadRecMutex m_stateMutex;
    int32_t m_state GUARDED_BY(m_stateMutex) = Idle;
    DialStatus m_status GUARDED_BY(m_stateMutex);

    bool m_loginPending = false;
    // The failures of the login service in a row, for the log: the cause last logged, how
    // many attempts in a row failed with it, and how many failed in all since the last
    // success (a cause is logged when it changes, not on every retry).
    std::string m_httpCause;
    int m_httpCauseRepeats = 0;
    int m_httpFailures = 0;
    std::string m_callid;
    std::string m_callsecret;
    std::string m_companyId;
    std::string m_id6d;
    std::string m_imsAccount;
    std::string m_pwd;
    std::string m_loginUuid;
    bool m_connecting = false;  // a connect attempt is under way
    bool m_connected = false;
    bool m_relink = false;
    bool m_loginAnswered = false;  // on the current connection
    int m_loginResends = 0;        // of the current login request
    // Connect attempts begin with this domain. A domain that takes the connection but
    // leaves the login unanswered moves it on to the next one (wrapping around), so a
    // half-dead server cannot hold the agent away from a healthy one; it stays there for
    // later reconnects, and the next session begins with the first domain again.
    size_t m_firstDomain = 0;
    size_t m_connectedDomain = 0;  // of the current connection
    DialPacketPtr m_loginReq;
    std::map<std::string, DialPacketPtr> m_heartbeatReqs;
    DialPacketPtr m_quitReq;
    DuRezoviz::TimerFlags<DialTimer, 4> m_timerRunning;
    // Tloss packets sent on the current connection, and when the last one went out.
    std::deque<std::string> m_tlossIds;
    DuRezoviz::CQvTime m_lastTloss;
    struct HeldReport {
        bool end;
        CallReport report;
    };
    std::deque<HeldReport> m_heldReports;
    // Session reports sent and not yet acknowledged (their PacketIDs): one that was still
    // here when the connection it went out on died may have died with it, so it goes out
    // again, first, after the next login answer (bounded like the held ones).
    struct SentReport {
        std::string packetId;
        HeldReport held;
    };
    std::deque<SentReport> m_unacked;
    // The incoming call the server has not acknowledged yet (held while it could not be
    // told, or sent on a connection that may have died with it): told again after the next
    // login answer while that call still rings here, forgotten once acknowledged or once the
    // call is answered or over. A ringing call the server never hears of is a lost call.
    struct PendingCallIn {
        std::string caller, callee, packetId;  // packetId: empty while held
    };
    std::optional<PendingCallIn> m_callIn;
    // Sessions whose session_start went out in this run and whose session_end has not.
    std::deque<OpenSession> m_openSessions;
    // Ends to report after the next login answer, whoever logs in (bounded by
    // kMaxHeldReports, the oldest dropped).
    struct LeftoverEnd {
        OpenSession session;
        DuRezoviz::CQvTime time;
    };
    std::deque<LeftoverEnd> m_leftoverEnds;
    // Login commands that came while a login or logout was under way. They wait here
    // instead of circling through the queue, and go back to the queue, in order, whenever
    // the state returns to Idle or the login completes.
    std::deque<std::pair<std::string, std::string>> m_parkedLogins;

    alignas(8) char m_jsonBuffer[kJsonBufferSize];
    alignas(8) char m_packetBuffer[kJsonBufferSize];
    JsonAllocator m_jsonAllocator;
    JsonAllocator m_packetAllocator;
};
