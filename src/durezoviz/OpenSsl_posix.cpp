// libssl, loaded at the first https request; see OpenSsl_posix.h.
#include "durezoviz/OpenSsl_posix.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace DuRezoviz {

namespace {

std::atomic<bool> g_loaded{false};
std::mutex g_trustMutex;
std::string g_trustFile;

template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// The library stays loaded for the life of the process: OpenSSL registers its own
// clean-up at exit and must not be unloaded under it.
const OpenSslApi* Load() {
    void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static OpenSslApi api;
    bool ok = true;
    // libssl's handle also finds the libcrypto functions, libssl depends on it.
#define DC_RESOLVE(name) ok = Resolve(lib, #name, api.name) && ok
    DC_RESOLVE(TLS_client_method);
    DC_RESOLVE(SSL_CTX_new);
    DC_RESOLVE(SSL_CTX_free);
    DC_RESOLVE(SSL_CTX_set_verify);
    DC_RESOLVE(SSL_CTX_load_verify_locations);
    DC_RESOLVE(SSL_CTX_set_options);
    DC_RESOLVE(SSL_CTX_ctrl);
    DC_RESOLVE(SSL_new);
    DC_RESOLVE(SSL_free);
    DC_RESOLVE(SSL_set_fd);
    DC_RESOLVE(SSL_ctrl);
    DC_RESOLVE(SSL_get0_param);
    DC_RESOLVE(X509_VERIFY_PARAM_set1_host);
    DC_RESOLVE(X509_VERIFY_PARAM_set1_ip_asc);
    DC_RESOLVE(X509_VERIFY_PARAM_set_hostflags);
    DC_RESOLVE(SSL_connect);
    DC_RESOLVE(SSL_read);
    DC_RESOLVE(SSL_write);
    DC_RESOLVE(SSL_get_error);
    DC_RESOLVE(SSL_get_verify_result);
    DC_RESOLVE(ERR_clear_error);
    DC_RESOLVE(ERR_peek_error);
    DC_RESOLVE(ERR_reason_error_string);
    DC_RESOLVE(X509_verify_cert_error_string);
#undef DC_RESOLVE
    if (!ok) return nullptr;
    g_loaded = true;
    return &api;
}

}  // namespace

const OpenSslApi* LoadOpenSsl() {
    static const OpenSslApi* const api = Load();
    return api;
}

bool OpenSslLoaded() { return g_loaded; }

void SetTrustedCertificatesForTests(const std::string& pemFile) {
    std::lock_guard<std::mutex> lock(g_trustMutex);
    g_trustFile = pemFile;
}

std::string TrustedCertificatesFileForTests() {
    std::lock_guard<std::mutex> lock(g_trustMutex);
    return g_trustFile;
}

}  // namespace DuRezoviz
