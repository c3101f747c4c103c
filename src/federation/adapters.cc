/*
 * Puts the installation's identity and the relay functions behind the interfaces the rest of the
 * server uses. Key reads ask the identity each time; only the converted signing key is cached,
 * under a mutex. Relay calls are forwarded with their views copied into strings where needed, and
 * only sending passes on the broker credentials.
 */
#include "federation/adapters.h"

#include "federation/envelope.h"
#include "federation/relay_client.h"

namespace nq::federation {

std::shared_ptr<const ed25519::PrivateKey> IdentityKeys::SigningKey() const {
  auto key = identity_.SigningKey();
  if (!key) return nullptr;
  MutexLock lk(mu_);
  // The cache is matched by pointer, not by key bytes. Holding source_ keeps the old key alive, so
  // its address cannot be reused by a new key and taken for it.
  if (key != source_) {
    auto converted = ed25519::PrivateKey::FromSeed(key->Seed());
    // Both cached fields are still untouched here, so the next call tries again.
    if (!converted.ok()) return nullptr;
    source_ = key;
    converted_ = *converted;
  }
  return converted_;
}

std::optional<X25519PublicKey> IdentityKeys::EncryptionPublicKey() const {
  auto key = identity_.EncryptionKey();
  if (!key) return std::nullopt;
  return key->Public();
}

Result<X25519PublicKey> BrokerRelay::GetEncryptionKey(const Context& ctx, std::string_view broker,
                                                      std::string_view tenant) const {
  return relay::GetEncryptionKey(ctx, http_, std::string(broker), std::string(tenant));
}

Result<std::string> BrokerRelay::EncryptPayload(const X25519PublicKey& recipient, std::string_view bytes) const {
  return relay::EncryptPayload(recipient, bytes);
}

Result<Relay::Sent> BrokerRelay::SendEnvelope(const Context& ctx, std::string_view broker, std::string_view sender,
                                              std::string_view recipient, std::string_view consortium,
                                              std::string_view sealed) const {
  auto sent = relay::SendEnvelope(ctx, http_, identity_.BrokerAuth(), std::string(broker), std::string(sender),
                                  std::string(recipient), std::string(consortium), sealed);
  if (!sent.ok()) return sent.error();
  return Sent{sent->message_id, sent->tx_id};
}

}  // namespace nq::federation
