// The installation's identity and the broker state, one of each per process,
// made by `serve` (or the bootstrap command) and handed out through Services.
//
// The identity holds the signing and the encryption key as immutable values
// swapped whole (a reader sees the old key or the new one, never a mix), the
// primary tenant, the broker address and the key file paths. The broker state
// holds the outcome of the last registration attempt under a reader/writer
// lock.
#pragma once


#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "core/uuid.h"
#include "federation/brokerauth.h"
#include "federation/crypto.h"

#include <atomic>
#include <memory>
#include <string>

namespace nq::federation {

class InstanceIdentity {
 public:
  std::shared_ptr<const fedcrypto::Ed25519Key> SigningKey() const { return signing_.load(); }
  std::shared_ptr<const fedcrypto::X25519Key> EncryptionKey() const { return encryption_.load(); }
  void SetSigningKey(std::shared_ptr<const fedcrypto::Ed25519Key> k) { signing_.store(std::move(k)); }
  void SetEncryptionKey(std::shared_ptr<const fedcrypto::X25519Key> k) { encryption_.store(std::move(k)); }

  // The primary tenant's id as canonical text; empty until the identity is complete.
  std::string InstanceTenantID() const;
  Uuid PrimaryTenantID() const;
  void SetTenant(const Uuid& id);

  // Whether keys, tenant and public keys on the tenant are all in place.
  bool Complete() const { return !InstanceTenantID().empty() && SigningKey() && EncryptionKey(); }

  // The signer of broker requests: the current signing key and tenant id.
  brokerauth::Auth BrokerAuth() const { return {SigningKey(), InstanceTenantID()}; }

  // Held by a key rotation from before it reads the keys to its answer, so
  // one rotation (of either key) runs at a time; readers of the keys do not
  // take it.
  Mutex& KeyRotationLock() const RETURN_CAPABILITY(rotation_mu_) { return rotation_mu_; }

  // Set once at start, before any reader runs.
  std::string broker_url;
  std::string identity_key_path;
  std::string encryption_key_path;

 private:
  std::atomic<std::shared_ptr<const fedcrypto::Ed25519Key>> signing_;
  std::atomic<std::shared_ptr<const fedcrypto::X25519Key>> encryption_;
  std::atomic<std::shared_ptr<const Uuid>> tenant_;
  mutable Mutex rotation_mu_;
};

struct BrokerStatus {
  std::string broker_url;
  bool registered = false;
  Time last_attempt;  // zero before the first attempt
  std::string last_error;
};

class BrokerState {
 public:
  void SetBrokerURL(std::string url);
  // Now, in UTC; registered and no error text, or not registered and the error's text.
  void RecordBrokerRegistration(const Error& err);
  BrokerStatus Get() const;

 private:
  mutable SharedMutex mu_;
  BrokerStatus s_ GUARDED_BY(mu_);
};

}  // namespace nq::federation
