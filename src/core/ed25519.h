// Ed25519 (RFC 8032, no context, no prehash) over OpenSSL. A private key is
// kept in its 64-byte form (the 32-byte seed followed by the 32-byte public
// key) beside the OpenSSL key made from it once, so signing many messages
// with one key derives nothing again. Keys are immutable and may be used by
// any number of threads at once.
#pragma once

#include "core/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nq::ed25519 {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

class PrivateKey {
 public:
  // The key of a 32-byte seed.
  static Result<std::shared_ptr<const PrivateKey>> FromSeed(std::string_view seed);
  // The key of its 64-byte form; the public half must be the seed's.
  static Result<std::shared_ptr<const PrivateKey>> FromBytes(std::string_view bytes);

  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // The 64-byte form.
  const std::array<uint8_t, 64>& bytes() const { return bytes_; }
  PublicKey Public() const;
  Result<Signature> Sign(std::string_view message) const;

 private:
  PrivateKey() = default;
  std::array<uint8_t, 64> bytes_{};
  void* pkey_ = nullptr;  // EVP_PKEY
};

// "signature verification failed" for any failure: a key or signature of the
// wrong length, or a signature that does not verify.
Error Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace nq::ed25519
