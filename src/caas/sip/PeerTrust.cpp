#include "caas/sip/PeerTrust.h"

#include <utility>

#include "caas/SdkLog.h"

namespace caas {

namespace {

// The key under which the sources beyond kMaxSources are counted together.
const char kOthers[] = "other sources";

std::string Quoted(const std::string& text) { return "\"" + SdkLog::Printable(text, 64) + "\""; }

}  // namespace

bool IsDialogMethod(const std::string& m) { return m == "ACK" || m == "BYE" || m == "INFO" || m == "INVITE"; }

PeerTrust::PeerTrust(AcceptFrom acceptFrom, std::string account)
    : m_acceptFrom(acceptFrom), m_account(std::move(account)) {}

void PeerTrust::AddProxy(const std::string& ip) {
    if (!ip.empty()) m_proxies.insert(ip);
}

Verdict PeerTrust::Screen(const RequestFacts& r, uint64_t nowMs, std::vector<std::string>& log) {
    const std::string method = SdkLog::Printable(r.method, 32);
    if (!r.answerable) {
        ++m_dropped;
        Note(r.source, "malformed requests dropped",
             "a malformed " + method + " from " + r.from + " dropped (it cannot be answered)", nowMs, log);
        return Verdict::Drop;
    }
    const bool trusted = m_acceptFrom == AcceptFrom::Any || IsProxy(r.source);
    // Within a dialog: the sessions match it against theirs. The far party of a call that
    // the registrar does not record-route sends them straight from its own address; a
    // stranger's for no call of ours is refused here (the sessions would keep a
    // transaction for a re-INVITE's 481).
    if (r.inDialog && (trusted || (r.knownDialog && IsDialogMethod(r.method)))) return Verdict::Serve;
    if (!trusted) {
        // Nothing is sent back for an ACK, nor for a probe: an OPTIONS flood costs a read.
        const bool drop = r.method == "ACK" || r.method == "OPTIONS";
        ++(drop ? m_dropped : m_refused);
        Note(r.source, "requests from a stranger refused or dropped",
             "a request from " + r.from + " " + (drop ? "dropped" : "refused (403)") + ": " + method + " for " +
                 Quoted(r.user) + ", not from the registrar",
             nowMs, log);
        return drop ? Verdict::Drop : Verdict::Refuse;
    }
    if (r.inDialog || r.user == m_account) return Verdict::Serve;
    if (r.method == "OPTIONS" && r.user.empty()) return Verdict::Serve;  // a ping at this host
    if (r.method == "ACK") {
        ++m_dropped;
        return Verdict::Drop;
    }
    ++m_refused;
    Note(r.source, "requests for another user refused",
         "a request from " + r.from + " refused (403): " + method + " for " + Quoted(r.user) +
                       ", not this account's",
         nowMs, log);
    return Verdict::Refuse;
}

bool PeerTrust::AcceptConnection(const std::string& ip, const std::string& from, uint64_t nowMs,
                                 std::vector<std::string>& log) {
    if (m_refuseAllConnections) {
        ++m_refused;
        Note(ip, "connections closed",
             "a connection from " + from + " closed: over tls only our own connection to the registrar is used", nowMs,
             log);
        return false;
    }
    if (m_acceptFrom == AcceptFrom::Any || IsProxy(ip)) return true;
    ++m_refused;
    Note(ip, "connections closed", "a connection from " + from + " closed: not from the registrar", nowMs, log);
    return false;
}

bool PeerTrust::MayAnswer(const std::string& realm, const std::string& source, bool registering,
                          std::vector<std::string>& log) {
    // The REGISTER went to the registrar and its answer matched the transaction: that
    // challenge names the realm (and its source is the registrar's).
    if (registering) {
        if (!m_realm.empty() && m_realm != realm)
            log.push_back("the registrar's realm is now " + Quoted(realm) + " (was " + Quoted(m_realm) + ")");
        m_realm = realm;
        AddProxy(source);
        return true;
    }
    const std::string why = !IsProxy(source)                      ? "not from the registrar"
                            : !m_realm.empty() && realm != m_realm ? "not the registrar's realm " + Quoted(m_realm)
                                                                   : std::string();
    if (why.empty()) {
        // A registrar that does not challenge REGISTER: its first challenge names the realm.
        if (m_realm.empty()) m_realm = realm;
        return true;
    }
    log.push_back("a challenge from " + (source.empty() ? std::string("an unknown source") : source) + " for realm " +
                  Quoted(realm) + " not answered (" + why + "): the request ends as refused");
    return false;
}

void PeerTrust::Note(const std::string& source, const std::string& kind, const std::string& what, uint64_t nowMs,
                     std::vector<std::string>& log) {
    std::string key = kind + " from " + source;
    auto it = m_sources.find(key);
    if (it == m_sources.end() && m_sources.size() >= kMaxSources) {
        key = kind + " from " + kOthers;
        it = m_sources.find(key);
        if (it == m_sources.end()) {
            m_sources[key] = Source{nowMs, 0};
            log.push_back(what + " (more than " + std::to_string(kMaxSources) +
                          " sources: the rest are counted together)");
            return;
        }
    }
    if (it == m_sources.end()) {
        m_sources[key] = Source{nowMs, 0};
        log.push_back(what);
        return;
    }
    ++it->second.unlogged;
    if (nowMs - it->second.since >= kLogPeriodMs) Flush(nowMs, log);
}

void PeerTrust::Flush(uint64_t nowMs, std::vector<std::string>& log) {
    for (auto it = m_sources.begin(); it != m_sources.end();) {
        Source& s = it->second;
        if (nowMs - s.since < kLogPeriodMs) {
            ++it;
        } else if (s.unlogged == 0) {
            it = m_sources.erase(it);  // quiet for a period: a new refusal is logged in full
        } else {
            log.push_back(std::to_string(s.unlogged) + " more " + it->first + " in the last " +
                          std::to_string((nowMs - s.since) / 1000) + " s");
            s.since = nowMs;
            s.unlogged = 0;
            ++it;
        }
    }
}

}  // namespace caas
