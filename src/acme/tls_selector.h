// Certificate selection for a TLS server context. The client-hello callback
// reads the server name (SNI) and whether the client offers "acme-tls/1",
// asks a certificate source and installs its answer; the ALPN callback then
// selects "acme-tls/1" for challenge handshakes and "http/1.1" otherwise.
// Both are read from the one client hello, so the choice is the same under
// TLS 1.2 and 1.3.
#pragma once

#include "acme/certified_key.h"
#include "core/error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nq::acme {

inline constexpr const char* kAcmeTlsAlpnProtocol = "acme-tls/1";

struct ClientHello {
  std::string server_name;     // empty when the client sent none
  bool acme_tls_alpn = false;  // offers "acme-tls/1": a TLS-ALPN-01 validation
};

using CertificateSource = std::function<Result<std::shared_ptr<const CertifiedKey>>(const ClientHello&)>;

// The name a handshake is answered for: `name` itself when it ends in
// ".acme.invalid", is one of `hosts` exactly, or `hosts` is empty; otherwise
// the first of `hosts`, so that unknown names and no name get its certificate.
std::string PermissiveServerName(const std::string& name, const std::vector<std::string>& hosts);

// A source that asks `source` with the server name rewritten as above; the
// answer (certificate or error) is passed on unchanged.
CertificateSource PermissiveSNIGetCertificate(CertificateSource source, std::vector<std::string> hosts);

// A new server context (TLS 1.2 and later) whose certificates come from
// `source` and whose ALPN protocols are "http/1.1" and "acme-tls/1". The
// context keeps `source` alive. Free it with SSL_CTX_free.
Result<SSL_CTX*> NewSelectingContext(CertificateSource source);

}  // namespace nq::acme
