// wincrypt.h first: OpenSSL's headers undo the names it defines that they use themselves.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "caas/sip/TlsTrust.h"

namespace caas {

// The certificates of the system's ROOT store (the machine's and the user's, as Windows
// trusts them), each added to OpenSSL's store. Never OpenSSL's default paths: they name
// folders under the build's prefix that any user could create and fill.
bool AddSystemRoots(struct ssl_ctx_st* ctx, std::string& error) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        error = "the system's ROOT certificate store cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x) continue;  // one OpenSSL cannot read: the others still count
        if (X509_STORE_add_cert(trusted, x) == 1) ++added;
        X509_free(x);
    }
    ERR_clear_error();  // the unreadable ones, and duplicates
    CertCloseStore(store, 0);
    if (added > 0) return true;
    error = "the system's ROOT certificate store holds no certificate";
    return false;
}

}  // namespace caas
