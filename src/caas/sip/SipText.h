#pragma once
// SipText: the few texts the SIP engine's parts share: libre's errors and strings as text,
// the SIP addresses of the account and of the far parties, and which numbers may become
// one. Header-only; it brings libre's header, so only the engine's own files include it.
#include <re.h>

#include <cctype>
#include <string>

#include "caas/HwConfig.h"

namespace caas {

inline std::string PlText(const pl& p) { return p.p ? std::string(p.p, p.l) : std::string(); }

inline std::string ErrText(int err) {
    char buf[128];
    const char* s = str_error(err, buf, sizeof buf);
    return s ? s : std::to_string(err);
}

// A number that goes into a SIP URI as its user part as it is: letters, digits and
// "+-_.*". Anything else (';', '@', ':', '?', blanks...) could change where the call goes.
inline bool IsDialable(const std::string& number) {
    if (number.empty() || number.size() > 64) return false;
    for (char ch : number)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string("+-_.*").find(ch) == std::string::npos)
            return false;
    return true;
}

// sip:<user>@<sip_domain>: the account's address of record, and a far party's.
inline std::string SipUri(const HwConfig& cfg, const std::string& user) { return "sip:" + user + "@" + cfg.sipDomain; }

// The registrar, which is also the outbound proxy of the calls (over tls at the address the
// engine resolved, when it did).
inline std::string SipProxyUri(const HwConfig& cfg) {
    const std::string& host =
        cfg.SipTls() && !cfg.sipRegistrarAddress.empty() ? cfg.sipRegistrarAddress : cfg.sipRegistrarHost;
    return "sip:" + host + ":" + std::to_string(cfg.sipRegistrarPort) + ";transport=" + cfg.sipTransport;
}

}  // namespace caas
