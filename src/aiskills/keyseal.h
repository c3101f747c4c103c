// Provider API keys sealed at rest: "nqenc:v1:" then the Base64 text of a
// 12-byte nonce and the AES-256-GCM ciphertext with its tag. The key is
// derived per tenant (HKDF-SHA256 over the seed of the installation's signing
// key in force) and the tenant's id is the additional data, so a sealed value
// opens only for its tenant and only under the signing key it was sealed with.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "federation/crypto.h"
#include "tavik/llm.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nq::aiskills {

inline constexpr std::string_view kSealedKeyPrefix = "nqenc:v1:";

// The signing key in force, read at every call; null when none is loaded.
using SigningKeySource = std::function<std::shared_ptr<const fedcrypto::Ed25519Key>()>;

class KeySealer {
 public:
  // `await_rotation` waits for a signing-key rotation in progress, with the
  // re-seal that follows it, to end; none outside a server.
  explicit KeySealer(SigningKeySource source, std::function<void()> await_rotation = {})
      : source_(std::move(source)), await_rotation_(std::move(await_rotation)) {}

  // Empty stays empty; a sealed value is returned unchanged.
  Result<std::string> Encrypt(std::string_view plain, const Uuid& tenant) const;
  // Empty stays empty; a value without the prefix (stored before sealing) is returned unchanged.
  Result<std::string> Decrypt(std::string_view stored, const Uuid& tenant) const;
  // Decrypt; a value that does not open may have been read while a rotation
  // re-sealed it: once the rotation has ended it is read again.
  Result<std::string> DecryptStored(const Context& ctx, const data::Client& db, std::string_view stored,
                                    const Uuid& row, const Uuid& tenant) const;

  // The same under a given signing key.
  static Result<std::string> SealWith(const fedcrypto::Ed25519Key& key, std::string_view plain, const Uuid& tenant);
  static Result<std::string> OpenWith(const fedcrypto::Ed25519Key& key, std::string_view stored, const Uuid& tenant);

 private:
  SigningKeySource source_;
  std::function<void()> await_rotation_;
};

// The tenant's provider settings with the key opened. The hosted nq
// service's credential goes into the extras for provider "nq" only.
Result<tavik::llm::ProviderConfig> ResolveProviderConfig(const Context& ctx, const data::Client& db,
                                                         const KeySealer& sealer, const std::string& nq_credential,
                                                         const Uuid& tenant);

// After a signing-key rotation: every sealed key re-sealed from `old_key` to
// `new_key` in one transaction (one that opens under `new_key` already is
// left). A key that opens under neither fails the whole pass, which then
// changes nothing. The number re-sealed.
Result<int> ResealKeys(const Context& ctx, const data::Client& db, const fedcrypto::Ed25519Key& old_key,
                       const fedcrypto::Ed25519Key& new_key);

// At start-up, after a rotation whose re-seal did not complete: a key that
// does not open under the signing key in force but opens under one of
// `archived` (newest first) is re-sealed under the key in force. A key no
// key opens is left as it is: its runs answer the decrypt error. The number
// re-sealed.
int ResealFromArchived(const Context& ctx, const data::Client& db, const KeySealer& sealer,
                       const std::vector<std::shared_ptr<const fedcrypto::Ed25519Key>>& archived);

// Seals every stored key that is still plain; a row that cannot be sealed
// stays as it was, with a warning. The number of rows sealed.
int SealPlainKeys(const Context& ctx, const data::Client& db, const KeySealer& sealer);

}  // namespace nq::aiskills
