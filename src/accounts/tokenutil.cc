/*
 * Turns 32 random bytes, or the SHA-256 digest of a token's text, into 64 lower-case hex
 * characters through one shared helper.
 */
#include "accounts/tokenutil.h"

#include "core/uuid.h"

#include <openssl/sha.h>

namespace nq::accounts::tokenutil {
std::string HexLower(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first, so byte 0xAF becomes "af".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

Result<std::string> New() {
  unsigned char b[32];
  SecureRandom(b, sizeof b);
  return HexLower(b, sizeof b);
}

std::string Hash(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The digest covers the hex text as handed out, not the 32 bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return HexLower(d, sizeof d);
}

}  // namespace nq::accounts::tokenutil
