#include "caas/EngineBase.h"

#include "caas/caas.h"

namespace caas {

void EngineBase::Post(Request r) {
    {
        MutexLock lock(m_queueMutex);
        m_queue.push_back(std::move(r));
    }
    Wake();
}

std::deque<EngineBase::Request> EngineBase::TakeRequests() {
    std::deque<Request> work;
    MutexLock lock(m_queueMutex);
    work.swap(m_queue);
    return work;
}

void EngineBase::StopThread() {
    m_muted = true;
    Request r;
    r.kind = Request::Stop;
    Post(r);
    if (m_thread.joinable()) m_thread.join();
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
    Post(r);
    return callId;
}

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

}  // namespace caas
