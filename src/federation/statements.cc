/*
 * Turns a key rotation into one exact byte string, signs it, checks it and reads it back. Sign
 * takes its bytes from Canonical and returns them with the signature, so a caller can pass on
 * exactly what was signed. Verify works on those same bytes, and Parse reads them into fields
 * without checking any signature.
 */
#include "federation/statements.h"

#include "core/json.h"
#include "federation/signed_text.h"

#include <nlohmann/json.hpp>

namespace nq::keys {

Error VerifyEvent(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (!fedcrypto::VerifyEd25519(pub, msg, sig)) return NewError("signature verification failed");
  return {};
}

}  // namespace nq::keys

namespace nq::keyrotation {

Result<std::string> TransitionPayload::Canonical() const {
  // An empty old_public_key is let through and written as an empty text.
  if (TenantID.empty() || NewPublicKey.empty()) return NewError("keyrotation: tenant_id and new_public_key required");
  if (KeyType != "signing" && KeyType != "encryption") return Errorf("keyrotation: invalid key_type {}", Quote(KeyType));
  if (IssuedAt.IsZero()) return NewError("keyrotation: issued_at required");
  const std::string issued = signedtext::Timestamp(IssuedAt);
  // The names stand in byte order and Object keeps the order given; moving, adding or renaming a
  // member changes the bytes, and signatures made before no longer verify.
  return signedtext::Object({{"issued_at", issued},
                             {"key_type", KeyType},
                             {"new_public_key", NewPublicKey},
                             {"old_public_key", OldPublicKey},
                             {"tenant_id", TenantID}});
}

Result<std::pair<std::string, std::string>> Sign(const fedcrypto::Ed25519Key* key, const TransitionPayload& p) {
  if (!key) return NewError("keyrotation: signing key required");
  auto canon = p.Canonical();
  if (!canon.ok()) return canon.error();
  auto sig = key->Sign(*canon);
  if (!sig.ok()) return sig.error();
  return std::make_pair(std::move(*canon), std::move(*sig));
}

Error Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  // Takes the 32 raw bytes: a key passed as base64 text, 44 characters long, is refused here with
  // its length and not reported as a bad signature.
  if (pub.size() != 32) return Errorf("keyrotation: invalid public key length {}", pub.size());
  return keys::VerifyEvent(pub, msg, sig);
}

Result<TransitionPayload> Parse(std::string_view canonical) {
  nlohmann::json j = ParseJsonLimited(canonical, false);
  if (!j.is_object()) return NewError("keyrotation: statement is not a JSON object");
  TransitionPayload p;
  // Checks only that each member is there and is text; an empty tenant_id or a key_type that
  // Canonical would refuse is read without error.
  for (auto [key, field] : {std::pair{"tenant_id", &p.TenantID}, std::pair{"key_type", &p.KeyType},
                            std::pair{"old_public_key", &p.OldPublicKey}, std::pair{"new_public_key", &p.NewPublicKey}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return Errorf("keyrotation: statement lacks {}", key);
    *field = it->get<std::string>();
  }
  auto it = j.find("issued_at");
  if (it == j.end() || !it->is_string()) return NewError("keyrotation: statement lacks issued_at");
  auto t = Time::ParseRFC3339(it->get<std::string>());
  if (!t.ok()) return Wrap(t.error(), "keyrotation: issued_at: ");
  p.IssuedAt = *t;
  return p;
}

}  // namespace nq::keyrotation
