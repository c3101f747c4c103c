// Signed broker requests. Every request an installation sends to the broker in
// its own name carries X-NQ-Tenant, X-NQ-Timestamp, X-NQ-Nonce and
// X-NQ-Signature: an Ed25519 signature over the request text (method,
// decoded path, SHA-256 of the body, timestamp, nonce; signedtext::RequestText).
#pragma once

#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"
#include "federation/crypto.h"

#include <memory>
#include <string>
#include <string_view>

namespace nq::brokerauth {

// The credentials of one signer.
struct Auth {
  std::shared_ptr<const fedcrypto::Ed25519Key> key;
  std::string tenant_id;

  // Signs `r` over `body` (exactly the bytes sent; empty for no body), after
  // its method and URL are final. Refuses a missing key ("brokerauth: nil
  // signing key") or tenant id ("brokerauth: empty tenant_id") and leaves the
  // request unchanged.
  Error Apply(net::Request& r, std::string_view body) const;
};

Error Sign(net::Request& r, const fedcrypto::Ed25519Key* key, const std::string& tenant_id, std::string_view body);
// Sign at a given time with a given nonce (tests and the golden bytes).
Error SignAt(net::Request& r, const fedcrypto::Ed25519Key* key, const std::string& tenant_id, std::string_view body,
             const Time& now, const std::string& nonce);

std::string Canonicalize(std::string_view method, std::string_view path, std::string_view body_hash,
                         std::string_view timestamp, std::string_view nonce);
std::string BodyHashHex(std::string_view body);
// 16 random bytes in standard base64.
Result<std::string> NewNonce();

// The decoded path of a request URL (no query or fragment).
Result<std::string> RequestPath(const std::string& url);

}  // namespace nq::brokerauth
