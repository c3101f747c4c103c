/*
 * Loads Ed25519 keys into OpenSSL and uses them to sign and verify. FromSeed does the loading;
 * FromBytes passes its first half to FromSeed, then checks the second half against the result.
 * Sign and Verify each make and free their own digest context, so the calls share no mutable
 * state. Failures come back as error values.
 */
#include "core/ed25519.h"

#include <openssl/evp.h>

#include <cstring>

namespace nq::ed25519 {
namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

PrivateKey::~PrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::shared_ptr<const PrivateKey>> PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return NewError("ed25519: a seed has 32 bytes");
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size());
  if (!pk) return NewError("ed25519: cannot load the key");
  std::shared_ptr<PrivateKey> key(new PrivateKey());
  // Ownership passes to the object before the public key is derived, so the early return below
  // frees the OpenSSL key through the destructor.
  key->pkey_ = pk;
  std::memcpy(key->bytes_.data(), seed.data(), 32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(pk, key->bytes_.data() + 32, &n) != 1 || n != 32) {
    return NewError("ed25519: cannot derive the public key");
  }
  return std::shared_ptr<const PrivateKey>(std::move(key));
}

Result<std::shared_ptr<const PrivateKey>> PrivateKey::FromBytes(std::string_view bytes) {
  if (bytes.size() != 64) return NewError("ed25519: a private key has 64 bytes");
  auto key = FromSeed(bytes.substr(0, 32));
  if (!key.ok()) return key.error();
  // FromSeed has filled bytes 32 to 63 with the public key it derived, so this compares the
  // caller's public half with the real one.
  if (std::memcmp((*key)->bytes_.data() + 32, bytes.data() + 32, 32) != 0) {
    return NewError("ed25519: the public half does not belong to the seed");
  }
  return key;
}

PublicKey PrivateKey::Public() const {
  PublicKey out;
  std::memcpy(out.data(), bytes_.data() + 32, 32);
  return out;
}

Result<Signature> PrivateKey::Sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return NewError("ed25519: out of memory");
  Signature sig{};
  // OpenSSL reads n as the room in sig and writes back the length used; both must be 64.
  size_t n = sig.size();
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
                  EVP_DigestSign(md, sig.data(), &n, U(message), message.size()) == 1 && n == sig.size();
  EVP_MD_CTX_free(md);
  if (!ok) return NewError("ed25519: signing failed");
  return sig;
}

Error Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // One shared error serves all failures, so a caller can't tell a wrong length from a wrong
  // signature.
  static const Error failed = NewError(ErrorKind::kInvalidInput, "signature verification failed");
  if (public_key.size() != 32 || signature.size() != 64) return failed;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size());
  if (!pk) return failed;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1 &&
                  EVP_DigestVerify(md, U(signature), signature.size(), U(message), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return ok ? Error() : failed;
}

}  // namespace nq::ed25519
