/*
 * Seals the installation's two private key files into a portable backup under a passphrase.
 * ExportSealedBackup reads the files and hands their bytes to SealBackup, which draws a salt and a
 * nonce, derives the key, frames both files into one plaintext and encrypts it. Buffers that held
 * secrets are wiped on the way out, on failures too.
 */
#include "federation/backup.h"

#include "core/time.h"
#include "federation/crypto.h"
#include "federation/keyfiles.h"

#include <argon2.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstring>

namespace nq::keys {
namespace {

// Clears its bytes in the destructor, so an early return wipes them as well.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Writes the length high byte first, whatever the machine's byte order: 300 becomes 00 00 01 2C.
void AppendLength(std::string& out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// An ordered object, so the fields are written in this order and not sorted by name.
nlohmann::ordered_json ToJson(const SealedBackup& b) {
  return {{"version", b.version}, {"algorithm", b.algorithm},   {"salt", b.salt},
          {"nonce", b.nonce},     {"ciphertext", b.ciphertext}, {"created_at", b.created_at}};
}

}  // namespace

std::string SealedBackup::Marshal() const { return ToJson(*this).dump(2); }
std::string SealedBackup::Compact() const { return ToJson(*this).dump(); }

Result<std::string> DeriveBackupKey(std::string_view passphrase, std::string_view salt) {
  std::string key(32, '\0');
  const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, passphrase.data(),
                                   passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Errorf("argon2id: {}", argon2_error_message(rc));
  return key;
}

Result<SealedBackup> SealBackup(std::string_view identity_key_file, std::string_view encryption_key_file,
                                std::string_view passphrase) {
  if (passphrase.empty()) return NewError("passphrase must not be empty");
  if (identity_key_file.empty() || encryption_key_file.empty()) {
    return NewError("both signing and encryption private keys required");
  }
  // A fresh salt gives each backup its own key, even when the passphrase is reused.
  std::string salt(16, '\0'), nonce(12, '\0');
  if (Error e = fedcrypto::RandomBytes(salt.data(), salt.size())) return Wrap(e, "generate salt: ");
  if (Error e = fedcrypto::RandomBytes(nonce.data(), nonce.size())) return Wrap(e, "generate nonce: ");
  auto derived = DeriveBackupKey(passphrase, salt);
  if (!derived.ok()) return derived.error();
  Wiped raw{std::move(*derived)};
  fedcrypto::Bytes32 key{};
  // The derived key is 32 bytes long, exactly what Bytes32 holds. From here there are two copies,
  // and both need wiping.
  std::memcpy(key.data(), raw.bytes.data(), key.size());
  Wiped plain;
  // The exact final size: files of 100 and 120 bytes need 8 + 220 = 228. Without it a growing
  // string would move to a new buffer and leave key bytes in the freed one, where Wiped does not
  // reach.
  plain.bytes.reserve(8 + identity_key_file.size() + encryption_key_file.size());
  AppendLength(plain.bytes, identity_key_file.size());
  plain.bytes.append(identity_key_file);
  AppendLength(plain.bytes, encryption_key_file.size());
  plain.bytes.append(encryption_key_file);
  auto sealed = fedcrypto::GcmSeal(key, nonce, plain.bytes);
  // Comes before the result is checked, so a failed seal clears the key too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed.ok()) return Wrap(sealed.error(), "new GCM: ");
  SealedBackup b;
  b.salt = fedcrypto::Base64(salt);
  b.nonce = fedcrypto::Base64(nonce);
  b.ciphertext = fedcrypto::Base64(*sealed);
  // Rebuilt from whole seconds, which drops the fraction.
  b.created_at = Time::FromUnix(Time::Now().Unix(), 0, 0).RFC3339();
  return b;
}

}  // namespace nq::keys

namespace nq::identity {

Result<keys::SealedBackup> ExportSealedBackup(const std::string& identity_key_path,
                                              const std::string& encryption_key_path, std::string_view passphrase) {
  if (passphrase.empty()) return NewError("passphrase required");
  auto id = ReadKeyFileBytes(identity_key_path);
  if (!id.ok()) return Wrap(id.error(), "read signing key file: ");
  std::string id_text = std::move(*id);
  auto enc = ReadKeyFileBytes(encryption_key_path);
  if (!enc.ok()) {
    // id_text is a plain string with no wiping destructor, so this return has to clear it by hand.
    OPENSSL_cleanse(id_text.data(), id_text.size());
    return Wrap(enc.error(), "read encryption key file: ");
  }
  auto out = keys::SealBackup(id_text, *enc, passphrase);
  OPENSSL_cleanse(id_text.data(), id_text.size());
  OPENSSL_cleanse(enc->data(), enc->size());
  return out;
}

}  // namespace nq::identity
