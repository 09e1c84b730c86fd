#pragma once
// PeerTrust: whom the SIP engine serves. The registrar (which is also the outbound proxy)
// is the one peer the account trusts: requests outside a dialog are served only when they
// come from its addresses (accept_from = proxy; any: from every host) and are meant for the
// account's user; a stranger's are refused (403) or dropped, without any state of the stack
// kept for them. A message that cannot be answered (no Via, CSeq, Call-ID, From or To, or a
// body shorter than its Content-Length) is dropped whoever sent it. Digest credentials go
// only to the registrar's realm (the one its REGISTER challenge named) and only in answer
// to a challenge from its addresses.
//
// Each source refused is named in the log once for each kind of refusal (a stranger's, a
// malformed message, another user's, a connection), then its further ones are counted and
// the count logged at most once a minute (Flush); the sources followed are bounded, the rest
// counted together. Totals are kept for a status query.
//
// Threads: none of its own; the engine thread owns it. It is fed plain values (the engine
// reads them from libre's messages) and a clock in milliseconds, so that its decisions are
// tested as tables with a fake clock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace caas {

enum class AcceptFrom { Proxy, Any };

// What a request is, as far as the decision goes.
struct RequestFacts {
    std::string method;     // "INVITE", "OPTIONS", ...
    std::string source;     // the sender's IP address (no port)
    std::string from;       // how the log names the sender: address and port
    std::string user;       // the Request-URI's user part ("" when it has none)
    bool inDialog = false;  // the To header carries a tag
    bool knownDialog = false;  // and it belongs to a call of ours (asked only for strangers)
    bool answerable = true; // Via, CSeq, Call-ID, From and To present, the body as long as it says
};

enum class Verdict {
    Serve,   // handed on to the stack (sessions, OPTIONS)
    Refuse,  // answered 403 without state
    Drop,    // not answered at all
};

// The methods a dialog of ours carries that the sessions take within a call.
bool IsDialogMethod(const std::string& method);

class PeerTrust {
public:
    // Sources followed one by one in the log; the rest share one count.
    static constexpr size_t kMaxSources = 64;
    // How often a source's further refusals are logged, as a count.
    static constexpr uint64_t kLogPeriodMs = 60000;

    PeerTrust(AcceptFrom acceptFrom, std::string account);

    // The registrar's addresses: the one its host name gives and each one a REGISTER was
    // answered from.
    void AddProxy(const std::string& ip);
    bool IsProxy(const std::string& ip) const { return m_proxies.count(ip) != 0; }
    AcceptFrom Accepts() const { return m_acceptFrom; }
    // The account's user: the one the Request-URI of a request outside a dialog must name
    // (our contact names it too).
    const std::string& Account() const { return m_account; }
    void SetAccount(const std::string& account) { m_account = account; }

    // The decision for one request; lines for the log are added to log.
    Verdict Screen(const RequestFacts& r, uint64_t nowMs, std::vector<std::string>& log);
    // Over tls no connection is taken from anyone, the registrar included: its requests
    // come on the connection we opened to it (we hold no certificate to serve TLS with).
    void RefuseAllConnections() { m_refuseAllConnections = true; }
    // Whether an incoming stream connection from ip is accepted.
    bool AcceptConnection(const std::string& ip, const std::string& from, uint64_t nowMs,
                          std::vector<std::string>& log);

    // Whether a challenge naming realm, received from source, is answered with the account's
    // credentials. registering: the challenge answers the account's own REGISTER (sent to the
    // registrar), whose realm is learnt from it.
    bool MayAnswer(const std::string& realm, const std::string& source, bool registering,
                   std::vector<std::string>& log);
    const std::string& Realm() const { return m_realm; }

    // The counts of refused sources whose period has passed go to the log; sources quiet
    // for a period are forgotten.
    void Flush(uint64_t nowMs, std::vector<std::string>& log);

    uint64_t Refused() const { return m_refused; }  // answered 403, or connections closed
    uint64_t Dropped() const { return m_dropped; }  // not answered
    size_t SourcesFollowed() const { return m_sources.size(); }

private:
    struct Source {
        uint64_t since = 0;   // when its last line was logged
        uint64_t unlogged = 0;  // refusals since then
    };
    // Counts a refusal of this kind from source and, when it is the first of its period, logs
    // what.
    void Note(const std::string& source, const std::string& kind, const std::string& what, uint64_t nowMs,
              std::vector<std::string>& log);

    const AcceptFrom m_acceptFrom;
    std::string m_account;
    std::set<std::string> m_proxies;
    std::string m_realm;
    std::map<std::string, Source> m_sources;
    uint64_t m_refused = 0, m_dropped = 0;
    bool m_refuseAllConnections = false;
};

}  // namespace caas
