// The federation's key types and primitives, over OpenSSL 3: Ed25519 signing
// keys, X25519 encryption keys, SHA-256, AES-256-GCM and standard base64.
// Private key values are held as immutable objects that never print: they
// have no text form, and their bytes are wiped when the last holder lets go.
#pragma once

#include "core/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct evp_md_ctx_st;

namespace nq::fedcrypto {

using Bytes32 = std::array<uint8_t, 32>;

// An Ed25519 private key: the 32-byte seed with its 32-byte public key.
class Ed25519Key {
 public:
  static Result<std::shared_ptr<const Ed25519Key>> Generate();
  static Result<std::shared_ptr<const Ed25519Key>> FromSeed(std::string_view seed32);
  // Takes ownership of an Ed25519 EVP_PKEY.
  static Result<std::shared_ptr<const Ed25519Key>> Adopt(evp_pkey_st* pkey);
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  const Bytes32& Public() const { return pub_; }
  // The 64-byte form: seed followed by the public key.
  std::string Bytes64() const;
  std::string Seed() const;
  // The plain (RFC 8032) signature of `msg`, 64 bytes.
  Result<std::string> Sign(std::string_view msg) const;
  evp_pkey_st* pkey() const { return pkey_; }

 private:
  Ed25519Key() = default;
  evp_pkey_st* pkey_ = nullptr;
  evp_md_ctx_st* signer_ = nullptr;  // set up for signing once; each Sign works on a copy
  Bytes32 pub_{};
};

// An X25519 private key with its public key.
class X25519Key {
 public:
  static Result<std::shared_ptr<const X25519Key>> Generate();
  static Result<std::shared_ptr<const X25519Key>> FromRaw(std::string_view raw32);
  ~X25519Key();
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  const Bytes32& Public() const { return pub_; }
  std::string Raw() const;  // the 32 private bytes, for the key file only
  // The shared secret with `peer_public` (32 bytes); an error for a low-order
  // peer key (all-zero secret).
  Result<Bytes32> Derive(const Bytes32& peer_public) const;
  evp_pkey_st* pkey() const { return pkey_; }

 private:
  X25519Key() = default;
  Error Prepare();
  evp_pkey_st* pkey_ = nullptr;
  evp_pkey_ctx_st* deriver_ = nullptr;  // set up for derivation once; each Derive works on a copy
  Bytes32 pub_{};
};

// Whether `sig` is a plain Ed25519 signature of `msg` under the 32-byte `pub`.
bool VerifyEd25519(std::string_view pub, std::string_view msg, std::string_view sig);

// SHA-256 of the concatenated parts.
Bytes32 Sha256(std::initializer_list<std::string_view> parts);
std::string Sha256Hex(std::string_view data);

// AES-256-GCM with a 12-byte nonce and no associated data; the output of Seal
// is the ciphertext followed by the 16-byte tag.
Result<std::string> GcmSeal(const Bytes32& key, std::string_view nonce12, std::string_view plain);
Result<std::string> GcmOpen(const Bytes32& key, std::string_view nonce12, std::string_view sealed);

// Standard base64 (RFC 4648, padded). Decode refuses anything else.
std::string Base64(std::string_view bytes);
Result<std::string> Unbase64(std::string_view text);

// Fills `out` from the secure random source.
Error RandomBytes(void* out, size_t n);

// The last OpenSSL error as text (empty queue: "unknown error"); clears the queue.
std::string OpenSSLError();

std::string_view View(const Bytes32& b);

}  // namespace nq::fedcrypto
