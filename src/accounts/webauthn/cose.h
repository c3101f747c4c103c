// COSE public keys (RFC 9053) of the algorithms this relying party offers,
// turned into OpenSSL keys, and the signature check of each algorithm.
#pragma once

#include "core/error.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nq::webauthn {

// An OpenSSL object released by its own free function.
template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
template <class T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<Free>>;

using Pkey = OsslPtr<EVP_PKEY, EVP_PKEY_free>;

struct CoseKey {
  int64_t alg = 0;
  Pkey key;
  std::string ec_point;  // 0x04 || x || y, for EC2 keys only
};

// Refuses unknown algorithms, a key type or curve that does not fit the
// algorithm, coordinates of the wrong length, points off the curve and RSA
// moduli outside 2048 to 8192 bits.
Result<CoseKey> ParseCoseKey(std::string_view cbor_bytes);

// Checks `sig` over `data` with COSE algorithm `alg` (ECDSA signatures in DER,
// Ed25519 raw). A key of another type or curve than the algorithm's fails.
Error VerifySignature(int64_t alg, EVP_PKEY* key, std::string_view data, std::string_view sig);

}  // namespace nq::webauthn
