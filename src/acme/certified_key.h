// A certificate chain with its private key, as the TLS listener serves it, and
// the X.509 pieces the ACME flow makes: the CSR of a finalization and the
// self-signed certificate of a TLS-ALPN-01 challenge (RFC 8737).
#pragma once

#include "acme/ec_key.h"
#include "core/error.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nq::acme {

struct CertifiedKey {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<STACK_OF(X509)> chain;  // the certificates after the leaf
  std::shared_ptr<EVP_PKEY> key;
  std::chrono::system_clock::time_point not_after;

  // Whether the leaf names `host` (subject alternative names, wildcards).
  bool Covers(const std::string& host) const;
  // Time left until the leaf expires (negative once expired).
  std::chrono::system_clock::duration Remaining(std::chrono::system_clock::time_point now) const;
  // The leaf in DER.
  std::string LeafDer() const;
};

// A PEM chain (leaf first) and the PEM key of its leaf; a key that does not
// belong to the leaf is refused.
Result<CertifiedKey> ParseCertifiedKey(const std::string& chain_pem, const std::string& key_pem);

// A certificate request (DER) for `dns_names`, signed with `key`: the first
// name as common name (when it fits) and every name as a subject alternative name.
Result<std::string> MakeCsr(const EcKey& key, const std::vector<std::string>& dns_names);

// The TLS-ALPN-01 answer for `host`: a fresh key and a short-lived self-signed
// certificate naming only `host`, with the critical acmeIdentifier extension
// holding SHA-256(key_authorization).
Result<CertifiedKey> MakeTlsAlpnCertificate(const std::string& host, const std::string& key_authorization);

// The object identifier of the acmeIdentifier extension.
inline constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

}  // namespace nq::acme
