/*
 * Seals payloads for the relay and opens them again. Sealing makes a one-time X25519 pair, so the
 * receiver can rebuild the same content key from the public half at the front of the envelope and
 * its own private key. Both directions go through one hash helper.
 */
#include "federation/envelope.h"

#include <openssl/crypto.h>

#include <cstring>

namespace nq::relay {
namespace {

using fedcrypto::Bytes32;
using fedcrypto::View;

// The input order is part of the format: sealing and opening must hash the same sequence, or the
// tag check fails.
Bytes32 ContentKey(const Bytes32& shared, const Bytes32& ephemeral, const Bytes32& recipient) {
  return fedcrypto::Sha256({View(shared), View(ephemeral), View(recipient)});
}

}  // namespace

Result<std::string> EncryptPayload(const Bytes32& recipient, std::string_view payload) {
  auto eph = fedcrypto::X25519Key::Generate();
  if (!eph.ok()) return Wrap(eph.error(), "generate ephemeral key: ");
  auto shared = (*eph)->Derive(recipient);
  if (!shared.ok()) return Wrap(shared.error(), "ECDH: ");
  Bytes32 key = ContentKey(*shared, (*eph)->Public(), recipient);
  OPENSSL_cleanse(shared->data(), shared->size());
  char nonce[12];
  if (Error e = fedcrypto::RandomBytes(nonce, sizeof nonce)) return Wrap(e, "generate nonce: ");
  auto sealed = fedcrypto::GcmSeal(key, {nonce, sizeof nonce}, payload);
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed.ok()) return Wrap(sealed.error(), "new GCM: ");
  std::string out;
  out.reserve(32 + 12 + sealed->size());
  out.append(View((*eph)->Public()));
  out.append(nonce, sizeof nonce);
  out.append(*sealed);
  return out;
}

Result<std::string> DecryptPayload(const fedcrypto::X25519Key& own, std::string_view env) {
  // Guards the fixed offsets below: key at 0, nonce at 32, ciphertext at 44. Exactly 60 bytes
  // leaves 16, the tag of an empty payload.
  if (env.size() < kMinEnvelope) return NewError("ciphertext too short");
  Bytes32 eph{};
  std::memcpy(eph.data(), env.data(), 32);
  auto shared = own.Derive(eph);
  if (!shared.ok()) return Wrap(shared.error(), "ECDH: ");
  Bytes32 key = ContentKey(*shared, eph, own.Public());
  OPENSSL_cleanse(shared->data(), shared->size());
  auto plain = fedcrypto::GcmOpen(key, env.substr(32, 12), env.substr(44));
  OPENSSL_cleanse(key.data(), key.size());
  if (!plain.ok()) return Wrap(plain.error(), "AES-GCM decrypt: ");
  return plain;
}

}  // namespace nq::relay
