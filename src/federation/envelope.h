// The sealed envelope the relay carries: a fresh ephemeral X25519 public key
// (32 bytes), a random 12-byte nonce, then the AES-256-GCM ciphertext of the
// payload with its 16-byte tag (no associated data). The content key is
// SHA-256(shared secret ‖ ephemeral public key ‖ recipient public key).
// Sealing does not authenticate the sender; readers verify what a payload
// claims.
#pragma once

#include "core/error.h"
#include "federation/crypto.h"

#include <string>
#include <string_view>

namespace nq::relay {

inline constexpr size_t kMinEnvelope = 32 + 12 + 16;

Result<std::string> EncryptPayload(const fedcrypto::Bytes32& recipient_public, std::string_view payload);
Result<std::string> DecryptPayload(const fedcrypto::X25519Key& own, std::string_view envelope);

}  // namespace nq::relay
