#include <openssl/err.h>
#include <openssl/ssl.h>

#include "caas/sip/TlsTrust.h"

namespace caas {

// The system's CA certificates where OpenSSL was built to find them (on Debian
// /etc/ssl/certs, kept by the system's ca-certificates), or where SSL_CERT_FILE and
// SSL_CERT_DIR point.
bool AddSystemRoots(struct ssl_ctx_st* ctx, std::string& error) {
    if (SSL_CTX_set_default_verify_paths(ctx) == 1) return true;
    ERR_clear_error();
    error = "the system's trusted certificates cannot be read";
    return false;
}

}  // namespace caas
