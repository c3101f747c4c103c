// The sealed identity backup: both private key files of the installation,
// each behind its 4-byte big-endian length, sealed with AES-256-GCM under a
// key derived from a passphrase with Argon2id (3 passes, 64 MiB, 2 lanes).
// The layout is all a restore needs; the system itself has none.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <semaphore>
#include <string>
#include <string_view>

namespace nq::keys {

inline constexpr uint32_t kArgon2Passes = 3;
inline constexpr uint32_t kArgon2MemoryKiB = 65536;
inline constexpr uint32_t kArgon2Lanes = 2;

struct SealedBackup {
  int version = 1;
  std::string algorithm = "argon2id-aes256gcm";
  std::string salt;        // 16 bytes, standard base64
  std::string nonce;       // 12 bytes, standard base64
  std::string ciphertext;  // with the 16-byte tag, standard base64
  std::string created_at;  // UTC, to the second, "Z"

  // Indented by two spaces.
  std::string Marshal() const;
  std::string Compact() const;
};

// The 32-byte key of `passphrase` and `salt`.
Result<std::string> DeriveBackupKey(std::string_view passphrase, std::string_view salt);

Result<SealedBackup> SealBackup(std::string_view identity_key_file, std::string_view encryption_key_file,
                                std::string_view passphrase);

// At most `N` derivations at once (each takes 64 MiB); a further one waits.
class DerivationSlots {
 public:
  class Held {
   public:
    explicit Held(DerivationSlots& s) : s_(s) { s_.sem_.acquire(); }
    ~Held() { s_.sem_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    DerivationSlots& s_;
  };

 private:
  std::counting_semaphore<2> sem_{2};
};

}  // namespace nq::keys

namespace nq::identity {

// Reads both key files as they are now and seals them.
Result<keys::SealedBackup> ExportSealedBackup(const std::string& identity_key_path,
                                              const std::string& encryption_key_path, std::string_view passphrase);

}  // namespace nq::identity
