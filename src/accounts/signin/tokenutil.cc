#include "accounts/signin/tokenutil.h"

#include "core/strings.h"
#include "core/uuid.h"

#include <openssl/sha.h>

namespace nq::accounts::tokenutil {
Result<std::string> New() {
  unsigned char b[32];
  SecureRandom(b, sizeof b);
  return strings::Hex(b, sizeof b);
}

std::string Hash(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return strings::Hex(d, sizeof d);
}

}  // namespace nq::accounts::tokenutil
