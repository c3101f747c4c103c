// Sealing of blobs with AES-256-GCM under a fresh random key, and the
// one-entry password-protected sample archive.
//
// A sealed blob is nonce (12 bytes) | ciphertext | tag (16 bytes), with no
// additional data; the 32-byte key is returned to the caller, which keeps it
// elsewhere. Every Encrypt draws a new key and nonce.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::blobstore {

// The password of every sample archive the system writes or opens. It is the
// convention of sample exchange (archives that virus scanners leave alone),
// not protection.
inline constexpr std::string_view kSampleZipPassword = "quarbilo";

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

struct Sealed {
  std::string blob;
  std::string key;  // 32 bytes
};

Result<Sealed> Encrypt(std::string_view plaintext);
Result<std::string> Decrypt(std::string_view blob, std::string_view key);

// A ZIP with one Deflate entry under traditional PKWARE encryption (ZipCrypto).
// Empty name: "sample.bin"; empty password: kSampleZipPassword.
Result<std::string> PasswordZip(std::string_view entry_name, std::string_view bytes, std::string_view password);

}  // namespace nq::blobstore
