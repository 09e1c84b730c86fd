#include "caas/sip/TlsTrust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
// libre is built on OpenSSL on every target (tools/dev/thirdparty.sh); its header declares
// the OpenSSL context's accessor only then.
#ifndef USE_OPENSSL
#define USE_OPENSSL 1
#endif
#include <re.h>

#include "caas/sip/SipText.h"

namespace caas {

struct tls* MakeRegistrarTls(const std::string& host, const std::string& caFile, std::string& error) {
    struct tls* tls = nullptr;
    int err = tls_alloc(&tls, TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err) {
        error = "TLS does not start (" + ErrText(err) + ")";
        return nullptr;
    }
    SSL_CTX* ctx = tls_openssl_context(tls);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        error = "TLS 1.2 cannot be required";
        mem_deref(tls);
        return nullptr;
    }
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
            ERR_clear_error();
            error = "tls_ca_file " + caFile + " cannot be read as PEM certificates";
            mem_deref(tls);
            return nullptr;
        }
    } else if (!AddSystemRoots(ctx, error)) {
        mem_deref(tls);
        return nullptr;
    }
    // Every connection is a client's (no certificate of ours): the peer's chain is checked,
    // and each connection adds the registrar's name to the check (libre patch 0007).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    err = tls_set_verify_host(tls, host.c_str());
    if (err) {
        error = "TLS cannot check the host " + host + " (" + ErrText(err) + ")";
        mem_deref(tls);
        return nullptr;
    }
    return tls;
}

std::string TlsCheckFailure(const struct tls* tls, int err) {
    if (!tls || err != EAUTH) return std::string();
    const long failure = tls_verify_failure(tls);
    if (failure == 0) return std::string();
    return std::string("TLS certificate check failed: ") + X509_verify_cert_error_string(failure);
}

}  // namespace caas
