/*
 * Carries what the voice engines share: the request queue, the call table, the account and the
 * status snapshot. Public calls from other threads touch the table briefly under its lock, post a
 * Request and return; the engine thread takes the queue with TakeRequests and hands each entry to
 * Dispatch, which runs the Do methods. Results go out as events from that thread through
 * ReportCall and StatusChanged. Queue, calls and status have a lock each, and none is held while
 * an event is raised.
 */
#include "caas/EngineBase.h"

#include <utility>
#include <vector>

#include "caas/caas.h"
#include "framework/CodeText.h"

namespace caas {

// m_account gets a reference to this object while it is still being built; that works because the
// AccountStatus constructor only stores it and calls no port.
EngineBase::EngineBase(const HwConfig& config, IEngineEvents& events, SdkLog& log, size_t maxCalls,
                       AccountSettings account)
    : m_config(config), m_events(events), m_log(log), m_account(*this, std::move(account)), m_maxCalls(maxCalls) {}

bool EngineBase::StartThread(std::function<void()> body, std::string& error) {
    try {
        m_thread = std::thread([this, body = std::move(body)] {
            // Bound before body runs, because the methods of the engine thread assert that they
            // are on it. The thread keeps a pointer to this object, so Stop must have joined it
            // before the object goes.
            m_engineThread.Bind();
            body();
        });
    } catch (const std::exception& e) {
        error = std::string("cannot start the engine thread: ") + e.what();
        return false;
    }
    return true;
}

void EngineBase::Stop() {
    // Not joinable means never started or already stopped, so a second Stop does nothing.
    if (!m_thread.joinable()) return;
    // Muted before the Stop request is queued, so that what the shutdown still ends is not
    // reported to the application.
    m_muted = true;
    Request r;
    r.kind = Request::Stop;
    Post(r);
    m_thread.join();
}

void EngineBase::Post(Request r) {
    {
        MutexLock lock(m_queueMutex);
        m_queue.push_back(std::move(r));
    }
    // Woken after the push, outside the lock, so the engine thread finds the request and does not
    // run straight into a held mutex.
    Wake();
}

std::deque<EngineBase::Request> EngineBase::TakeRequests() {
    std::deque<Request> work;
    MutexLock lock(m_queueMutex);
    // Takes the whole queue at once in its order. The requests then run without the lock, so a
    // handler that posts another one does not block; it lands in the next batch.
    work.swap(m_queue);
    return work;
}

void EngineBase::Login(const std::string& account, const std::string& password) {
    Request r;
    r.kind = Request::Login;
    r.a = account;
    r.b = password;
    Post(std::move(r));
}

void EngineBase::Logout() {
    Request r;
    r.kind = Request::Logout;
    Post(r);
}

// The caller must hold m_callsMutex, and must insert the record before releasing it, or another
// thread could draw the same id. The loop skips ids still in use.
uint32_t EngineBase::NewCallId() {
    uint32_t id;
    do {
        id = m_ids.Next();
    } while (m_calls.count(id) != 0);
    return id;
}

uint32_t EngineBase::Call(const std::string& number) {
    uint32_t callId;
    {
        // In the table at once, so that the far number can be asked for straight away.
        MutexLock lock(m_callsMutex);
        callId = NewCallId();
        CallRec& c = m_calls[callId];
        c.id = callId;
        c.ref = OutgoingRef(callId);
        c.number = number;
        c.state = CAAS_CALL_STATE_CALLING;
    }
    Request r;
    r.kind = Request::Call;
    r.callId = callId;
    // Posted after the record exists, because DoCall gets nothing but the id. The limit on calls
    // is not checked here: the engine thread does that in NotPlacedWhenFull, and the caller hears
    // of a refusal as an ended call.
    Post(r);
    return callId;
}

// Checks that the call exists now, which makes the answer immediate, but it may end before the
// engine thread gets to the request. The Do methods must therefore cope with an id that is gone.
// True means queued, not done.
bool EngineBase::PostForCall(Request::Kind kind, uint32_t callId, bool incomingOnly, char digit) {
    {
        MutexLock lock(m_callsMutex);
        auto it = m_calls.find(callId);
        if (it == m_calls.end() || (incomingOnly && !it->second.incoming)) return false;
    }
    Request r;
    r.kind = kind;
    r.callId = callId;
    r.digit = digit;
    Post(r);
    return true;
}

bool EngineBase::Accept(uint32_t callId) { return PostForCall(Request::Accept, callId, true); }
bool EngineBase::Term(uint32_t callId) { return PostForCall(Request::Term, callId, false); }
bool EngineBase::Dtmf(uint32_t callId, char digit) { return PostForCall(Request::Dtmf, callId, false, digit); }

bool EngineBase::FarNumber(uint32_t callId, std::string& number) {
    MutexLock lock(m_callsMutex);
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) return false;
    number = it->second.number;
    return true;
}

// ---- The engine thread -----------------------------------------------------------------

void EngineBase::Dispatch(const Request& r) {
    // Requests run one after the other here, so a Call posted before a Term for the same id is
    // handled first.
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    switch (r.kind) {
    case Request::Login: DoLogin(r.a, r.b); break;
    case Request::Logout: DoLogout(); break;
    case Request::Call: DoCall(r.callId); break;
    case Request::Accept: DoAccept(r.callId); break;
    case Request::Term: DoTerm(r.callId); break;
    case Request::Dtmf: DoDtmf(r.callId, r.digit); break;
    // Nothing to do for Stop at this point: leaving the loop is up to the thread body that calls
    // Dispatch.
    case Request::Stop: break;
    }
}

// Hands out a copy, so the engine thread can work with the call without holding the lock. Changes
// to the copy do not reach the table.
bool EngineBase::GetCall(uint32_t id, CallRec& out) {
    MutexLock lock(m_callsMutex);
    auto it = m_calls.find(id);
    if (it == m_calls.end()) return false;
    out = it->second;
    return true;
}

// The caller holds m_callsMutex. except is a call that is in the table already and must not count
// against itself; 0 excludes none. With a limit of 2 and calls 7 and 9 in the table, except 9
// leaves one other, so there is room, while except 0 counts two and it is full.
bool EngineBase::FullLocked(uint32_t except) {
    const size_t others = m_calls.size() - (except != 0 && m_calls.count(except) != 0 ? 1 : 0);
    return others >= m_maxCalls;
}

bool EngineBase::CallsFull(uint32_t except) {
    MutexLock lock(m_callsMutex);
    return FullLocked(except);
}

bool EngineBase::NotPlacedWhenFull(uint32_t id, const std::string& number) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // Call has already put id into the table, so it is left out of the count. True means the call
    // was ended and reported, and the caller must not go on placing it.
    if (!CallsFull(id)) return false;
    m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: too many calls");
    EndCall(id, CAAS_CAUSE_OTHER);
    return true;
}

uint32_t EngineBase::AddIncomingCall(const std::string& ref, const std::string& number) {
    MutexLock lock(m_callsMutex);
    // A flood of invitations must not grow the table without bound.
    if (FullLocked(0)) return 0;
    uint32_t id = NewCallId();
    CallRec& c = m_calls[id];
    c.id = id;
    c.ref = ref;
    c.number = number;
    c.incoming = true;
    c.state = CAAS_CALL_STATE_INCOMING;
    return id;
}

// True only the first time for an incoming call, so a second accept request does not answer it
// twice. The flag also decides the cause in TermCause.
bool EngineBase::MarkAccepted(uint32_t id, std::string* ref) {
    MutexLock lock(m_callsMutex);
    auto it = m_calls.find(id);
    if (it == m_calls.end() || !it->second.incoming || it->second.accepted) return false;
    it->second.accepted = true;
    if (ref) *ref = it->second.ref;
    return true;
}

int EngineBase::TermCause(const CallRec& c) {
    // Ending an incoming call before it is accepted counts as rejecting it; after that, or for an
    // outgoing call, it is a normal end.
    return c.incoming && !c.accepted ? CAAS_CAUSE_REJECTED : CAAS_CAUSE_NORMAL;
}

void EngineBase::ReportCall(uint32_t id, int state, int cause) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // Comes before the mute check, so an engine's own clean-up for the call also runs during a
    // shutdown, when the application is no longer told.
    if (state == CAAS_CALL_STATE_TERMED) CallEnding(id);
    if (m_muted) return;
    m_events.CallStatusChanged(id, state, cause);
    switch (state) {
    case CAAS_CALL_STATE_INCOMING: m_events.CallInvitation(id); break;
    case CAAS_CALL_STATE_ALERTING: m_events.CallAlerting(id); break;
    case CAAS_CALL_STATE_CONNECTED: m_events.CallConnected(id); break;
    case CAAS_CALL_STATE_TERMED: m_events.CallTermed(id); break;
    default: break;
    }
}

bool EngineBase::EndCall(uint32_t id, int cause) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    std::string tag;
    {
        MutexLock lock(m_callsMutex);
        auto it = m_calls.find(id);
        if (it == m_calls.end()) return false;
        // Built before the erase, as the record with its session and references is gone
        // afterwards.
        tag = TagOf(it->second);
        // Removed before the end is reported, so a second EndCall for the id returns false and the
        // end is reported once. A handler of that notification can no longer ask for the far
        // number.
        m_calls.erase(it);
    }
    m_log.Info("call " + std::to_string(id) + " ended: " + DuRezoviz::CodeWords(DuRezoviz::CodeKind::CallCause, cause) +
               tag);
    ReportCall(id, CAAS_CALL_STATE_TERMED, cause);
    return true;
}

// Starts with a space so that it can be appended directly: session s1 and ref 5 give " (dial
// session s1, switch ref 5)". A SIP Call-ID takes precedence over the ref, and a call with none of
// them gives an empty string. For a record in the table the caller holds the lock.
std::string EngineBase::TagOf(const CallRec& c) {
    std::string parts;
    if (!c.session.empty()) parts = "dial session " + SdkLog::Printable(c.session, 64);
    const std::string wire = !c.sipCallId.empty() ? "SIP Call-ID " + SdkLog::Printable(c.sipCallId, 128)
                             : !c.ref.empty()       ? "switch ref " + c.ref
                                                    : std::string();
    if (!wire.empty()) parts += (parts.empty() ? "" : ", ") + wire;
    return parts.empty() ? std::string() : " (" + parts + ")";
}

std::string EngineBase::CallTag(uint32_t id) {
    MutexLock lock(m_callsMutex);
    auto it = m_calls.find(id);
    return it == m_calls.end() ? std::string() : TagOf(it->second);
}

bool EngineBase::TagCall(uint32_t callId, const std::string& session) {
    std::string tag;
    {
        MutexLock lock(m_callsMutex);
        auto it = m_calls.find(callId);
        if (it == m_calls.end()) return false;
        it->second.session = session;
        tag = TagOf(it->second);
    }
    m_log.Info("call " + std::to_string(callId) + " is" + tag);
    return true;
}

void EngineBase::DropCalls(int cause) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    std::vector<uint32_t> ids;
    {
        MutexLock lock(m_callsMutex);
        // The ids are collected first because EndCall takes the same lock and erases from the map,
        // which would break a loop over it. A call another thread adds after this is not in the
        // list.
        for (auto& kv : m_calls) ids.push_back(kv.first);
    }
    for (uint32_t id : ids) {
        EndCall(id, cause);
        HangUpDropped(id);
    }
}

void EngineBase::DoLogin(const std::string& account, const std::string& password) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    m_account.Login(account, password);
}

void EngineBase::DoLogout() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    // m_muted tells the account that nobody listens any more, so an offline account skips the
    // logout reports.
    m_account.Logout(m_muted);  // shutting down and not registered: nothing to end
}

uint32_t EngineBase::Random() { return static_cast<uint32_t>(m_random()); }

void EngineBase::Log(bool error, const std::string& text) {
    if (error) {
        m_log.Error(text);
        MutexLock lock(m_statusMutex);
        // Kept for the status query, which shows the last error even after later successes.
        m_lastErrorLine = text;
    } else {
        m_log.Info(text);
    }
}

void EngineBase::StatusChanged(int oldStatus, int newStatus, int reason, const std::string& why) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (newStatus == CAAS_STATUS_ONLINE) m_link.Answered();  // the registration's answer
    if (newStatus == CAAS_STATUS_OFFLINE) m_link.Clear();  // no link left to describe
    {
        MutexLock lock(m_statusMutex);
        m_reportedStatus = newStatus;
        m_reportedReason = reason;
        // A success does not clear the failure: after a lost link and a new registration, the
        // status reads online with reason OK and still names the last failure and its time.
        if (reason != CAAS_REASON_OK) {
            m_failureReason = reason;
            m_failureUs = SteadyMicros();
        }
    }
    // The stored status is updated even when muted; only the event is held back, and it is raised
    // after the lock is released so that a handler can ask for the status.
    if (!m_muted) m_events.UserStatusChanged(oldStatus, newStatus, reason, ServiceNumber(), why);
}

void EngineBase::SetSipCallId(uint32_t id, const std::string& callId) {
    MutexLock lock(m_callsMutex);
    auto it = m_calls.find(id);
    // A call that has ended meanwhile is left alone; indexing the map here would bring it back as
    // an empty record.
    if (it != m_calls.end()) it->second.sipCallId = callId;
}

// May run on another thread than the engine's. The status and the calls are copied under their own
// locks one after the other, never both held, so no lock order arises between them.
void EngineBase::Status(EngineStatus& out) {
    out.running = true;
    out.engine = m_config.engine;
    out.configured = m_config.usable;
    out.configError = m_config.error;
    if (m_config.engine == "sip") {
        out.peer = m_config.sipRegistrarHost + ":" + std::to_string(m_config.sipRegistrarPort);
        out.transport = m_config.sipTransport;
    } else {
        out.peer = m_config.switchHost + ":" + std::to_string(m_config.switchPort);
        out.transport = "tcp";
    }
    m_link.CopyTo(out);
    {
        MutexLock lock(m_statusMutex);
        out.status = m_reportedStatus;
        out.reason = m_reportedReason;
        out.lastFailureReason = m_failureReason;
        out.lastFailureUs = m_failureUs;
        out.lastErrorLine = m_lastErrorLine;
    }
    MutexLock lock(m_callsMutex);
    out.calls.clear();
    for (const auto& [id, c] : m_calls) out.calls.push_back(EngineCallStatus{id, c.incoming, c.state, c.sipCallId});
}

}  // namespace caas
