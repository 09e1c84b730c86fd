#pragma once
// OpenSSL for the https requests of CHttpClient, loaded on first use (dlopen of libssl.so.3)
// so that a process that only ever speaks plain HTTP never maps libssl and libcrypto nor
// pays for their initialisation. The program is built against OpenSSL's headers only.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace DuRezoviz {

// The OpenSSL functions the HTTP client calls, resolved from the loaded library.
struct OpenSslApi {
    const SSL_METHOD* (*TLS_client_method)();
    SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*);
    void (*SSL_CTX_free)(SSL_CTX*);
    void (*SSL_CTX_set_verify)(SSL_CTX*, int, SSL_verify_cb);
    int (*SSL_CTX_load_verify_locations)(SSL_CTX*, const char*, const char*);
    uint64_t (*SSL_CTX_set_options)(SSL_CTX*, uint64_t);
    long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
    SSL* (*SSL_new)(SSL_CTX*);
    void (*SSL_free)(SSL*);
    int (*SSL_set_fd)(SSL*, int);
    long (*SSL_ctrl)(SSL*, int, long, void*);
    X509_VERIFY_PARAM* (*SSL_get0_param)(SSL*);
    int (*X509_VERIFY_PARAM_set1_host)(X509_VERIFY_PARAM*, const char*, size_t);
    int (*X509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM*, const char*);
    void (*X509_VERIFY_PARAM_set_hostflags)(X509_VERIFY_PARAM*, unsigned int);
    int (*SSL_connect)(SSL*);
    int (*SSL_read)(SSL*, void*, int);
    int (*SSL_write)(SSL*, const void*, int);
    int (*SSL_get_error)(const SSL*, int);
    long (*SSL_get_verify_result)(const SSL*);
    void (*ERR_clear_error)();
    unsigned long (*ERR_peek_error)();
    const char* (*ERR_reason_error_string)(unsigned long);
    const char* (*X509_verify_cert_error_string)(long);
};

// The loaded library's functions, or null when libssl could not be loaded (or lacks one of
// them). The first call loads it; any thread may call.
const OpenSslApi* LoadOpenSsl();

// True once LoadOpenSsl has loaded the library in this process.
bool OpenSslLoaded();

// The trusted certificates of https requests: the system's store (the bundle
// /etc/ssl/certs/ca-certificates.crt and the folder /etc/ssl/certs). Tests of the https
// paths put a PEM file of their own in its place; "" restores the system's store.
void SetTrustedCertificatesForTests(const std::string& pemFile);
std::string TrustedCertificatesFileForTests();

}  // namespace DuRezoviz
