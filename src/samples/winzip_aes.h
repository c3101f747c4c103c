// The first entry of a ZIP archive in the WinZip AES form AE-2, read without
// libzip. AE-2 stores no CRC (the entry's integrity is its authentication
// code), and the libzip of this platform checks the CRC of every entry all
// the same, so it refuses every AE-2 entry. Here the key comes from the
// password by PBKDF2-HMAC-SHA1, the authentication code (HMAC-SHA1 over the
// encrypted bytes) is checked before anything is decrypted, and the bytes are
// decrypted with AES in WinZip's counter mode, then inflated when deflated.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nq::samplepull {

// What the first entry's central directory record says of its encryption;
// nullopt when it declares no WinZip AES (or the archive cannot be walked:
// libzip reports that case).
struct AesEntry {
  int vendor_version = 0;  // 1: AE-1 (CRC stored), 2: AE-2 (CRC left out)
  int strength = 0;        // 1, 2, 3: AES-128, -192, -256
  int method = 0;          // the compression method under the encryption
};
std::optional<AesEntry> FirstEntryAes(std::string_view archive);

// The content of an AE-2 first entry, or why it could not be read.
struct AesRead {
  std::string bytes;
  std::string error;     // empty: read
  bool at_open = false;  // the failure is of opening the entry (a wrong password)
};

// Reads the first entry, an AE-2 entry, through `max_bytes` of content; one
// byte more is kept than allowed, so the caller sees an oversized entry.
AesRead ReadFirstAesEntry(std::string_view archive, std::string_view password, size_t max_bytes);

}  // namespace nq::samplepull
