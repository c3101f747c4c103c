// What the installation identity and the relay client give the rest of the
// server, behind the interfaces of core/federation.h: the installation's keys
// (read afresh on every call, so a key rotation is seen by the next reader)
// and the relay through the broker, signed as the installation's tenant.
// Made once by `serve` after the identity is set, and owned by it.
#pragma once

#include "core/federation.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "federation/instance.h"

#include <memory>

namespace nq::federation {

class IdentityKeys final : public InstallationKeys {
 public:
  explicit IdentityKeys(const InstanceIdentity& identity) : identity_(identity) {}
  std::shared_ptr<const ed25519::PrivateKey> SigningKey() const override EXCLUDES(mu_);
  std::optional<X25519PublicKey> EncryptionPublicKey() const override;
  Uuid PrimaryTenant() const override { return identity_.PrimaryTenantID(); }

 private:
  const InstanceIdentity& identity_;
  // The signing key in the form the consortium code signs with, made once
  // per identity key.
  mutable Mutex mu_;
  mutable std::shared_ptr<const fedcrypto::Ed25519Key> source_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const ed25519::PrivateKey> converted_ GUARDED_BY(mu_);
};

class BrokerRelay final : public Relay {
 public:
  BrokerRelay(const InstanceIdentity& identity, const net::HttpClient& http) : identity_(identity), http_(http) {}
  bool Present() const override { return true; }
  Result<X25519PublicKey> GetEncryptionKey(const Context& ctx, std::string_view broker,
                                           std::string_view tenant) const override;
  Result<std::string> EncryptPayload(const X25519PublicKey& recipient, std::string_view bytes) const override;
  Result<Sent> SendEnvelope(const Context& ctx, std::string_view broker, std::string_view sender,
                            std::string_view recipient, std::string_view consortium,
                            std::string_view sealed) const override;

 private:
  const InstanceIdentity& identity_;
  const net::HttpClient& http_;
};

}  // namespace nq::federation
