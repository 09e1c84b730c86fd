#pragma once
// TlsTrust: the TLS context of the SIP engine's connection to the registrar (sip_transport =
// tls), and why its last certificate check failed.
//
// The context asks for TLS 1.2 or later, sends the registrar's host name (SNI) and takes the
// connection only when the registrar's certificate chain verifies against tls_ca_file or,
// without one, the system's trusted roots (TlsTrust_posix.cpp: OpenSSL's system CA path;
// TlsTrust_win.cpp: the ROOT certificate store, never OpenSSL's default paths, which name
// folders a user could create) and the certificate names the registrar's host (or its
// address, when it is given as one). A connection that fails the check is closed: there is
// no fallback to plain SIP.
//
// Threads: made, used and freed on the engine thread (libre's objects).
#include <string>

struct tls;
struct ssl_ctx_st;

namespace caas {

// The context for connections to host (a name or an IPv4 address) trusting the PEM file
// caFile, or the system's roots when it is empty; nullptr, with error set, when it cannot be
// made. The caller owns it (mem_deref).
struct tls* MakeRegistrarTls(const std::string& host, const std::string& caFile, std::string& error);

// "TLS certificate check failed: <OpenSSL's reason>" when err (the error a request or a
// connection ended with) is that of a connection whose certificate check failed; else empty.
std::string TlsCheckFailure(const struct tls* tls, int err);

// Adds the system's trusted root certificates to ctx's store (per platform): false, with
// error set, when none can be read.
bool AddSystemRoots(struct ssl_ctx_st* ctx, std::string& error);

}  // namespace caas
