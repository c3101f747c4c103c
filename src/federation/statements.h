// Signed statements: the plain Ed25519 check of signed consortium events
// (keys::VerifyEvent) and the key-rotation statement (keyrotation): a tenant,
// a key type, the old and the new public key and an instant, written in one
// canonical form (signedtext) that is signed and checked byte for byte.
#pragma once

#include "core/error.h"
#include "core/time.h"
#include "federation/crypto.h"

#include <string>
#include <string_view>
#include <utility>

namespace nq::keys {

// No error when `sig` is a plain Ed25519 signature of `msg` under the 32-byte
// `pub`; otherwise "signature verification failed", whatever the cause.
Error VerifyEvent(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace nq::keys

namespace nq::keyrotation {

struct TransitionPayload {
  std::string TenantID;
  std::string KeyType;  // "signing" or "encryption"
  std::string OldPublicKey;
  std::string NewPublicKey;
  Time IssuedAt;

  // {"issued_at":…,"key_type":…,"new_public_key":…,"old_public_key":…,"tenant_id":…}
  Result<std::string> Canonical() const;
};

struct TransitionEvent {
  TransitionPayload Payload;
  std::string Canonical;  // standard base64 of the canonical bytes
  std::string Signature;  // standard base64 of the 64-byte signature
};

// The canonical bytes and their 64-byte signature.
Result<std::pair<std::string, std::string>> Sign(const fedcrypto::Ed25519Key* key, const TransitionPayload& p);
Error Verify(std::string_view pub, std::string_view msg, std::string_view sig);

// Reads a canonical statement back (for binding a statement to the rows it
// claims to retire); an error when it is not a JSON object of the five
// members.
Result<TransitionPayload> Parse(std::string_view canonical);

}  // namespace nq::keyrotation
