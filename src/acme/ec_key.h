// ECDSA P-256 keys: the ACME account key and the certificate keys. Signs in the
// JOSE form (ES256: the raw 64-byte r||s), writes its public half as a JWK and
// gives the JWK thumbprint used in key authorizations.
#pragma once

#include "acme/ossl.h"
#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::acme {

class EcKey {
 public:
  // A fresh key from the system's random source.
  static Result<EcKey> Generate();
  // A PEM private key (PKCS#8 or SEC1); anything but a P-256 key is refused.
  static Result<EcKey> FromPem(std::string_view pem);

  // The private key as PKCS#8 PEM.
  std::string Pem() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: members in lexicographic order,
  // no white space, which is also the thumbprint's input.
  std::string JwkJson() const;
  // base64url(SHA-256(JwkJson())).
  std::string Thumbprint() const;
  // ES256 signature of `data`: r and s, 32 bytes each, big-endian.
  Result<std::string> SignES256(std::string_view data) const;

  EVP_PKEY* get() const { return key_.get(); }
  std::shared_ptr<EVP_PKEY> Share() const;

 private:
  explicit EcKey(std::shared_ptr<EVP_PKEY> k) : key_(std::move(k)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// RFC 4648 §5 without padding.
std::string Base64Url(std::string_view data);
std::string Sha256(std::string_view data);

}  // namespace nq::acme
