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

namespace nq::aiskills {

inline constexpr std::string_view kSealedKeyPrefix = "nqenc:v1:";

// The signing key in force, read at every call; null when none is loaded.
using SigningKeySource = std::function<std::shared_ptr<const fedcrypto::Ed25519Key>()>;

class KeySealer {
 public:
  explicit KeySealer(SigningKeySource source) : source_(std::move(source)) {}

  // Empty stays empty; a sealed value is returned unchanged.
  Result<std::string> Encrypt(std::string_view plain, const Uuid& tenant) const;
  // Empty stays empty; a value without the prefix (stored before sealing) is returned unchanged.
  Result<std::string> Decrypt(std::string_view stored, const Uuid& tenant) const;

 private:
  Result<std::string> DeriveKey(const Uuid& tenant) const;
  SigningKeySource source_;
};

// The tenant's provider settings with the key opened. The hosted nq
// service's credential goes into the extras for provider "nq" only.
Result<tavik::llm::ProviderConfig> ResolveProviderConfig(const Context& ctx, const data::Client& db,
                                                         const KeySealer& sealer, const std::string& nq_credential,
                                                         const Uuid& tenant);

// Seals every stored key that is still plain; a row that cannot be sealed
// stays as it was, with a warning. The number of rows sealed.
int SealPlainKeys(const Context& ctx, const data::Client& db, const KeySealer& sealer);

}  // namespace nq::aiskills
