#include "accounts/signin/tokenutil.h"

#include "core/strings.h"
#include "core/uuid.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace nq::accounts::tokenutil {
Result<std::string> New() {
  unsigned char b[32];
  SecureRandom(b, sizeof b);
  return strings::Hex(b, sizeof b);
}

std::string Hash(std::string_view token) {
  // Every request of a session hashes its id: the digest is fetched once, as
  // the one-shot SHA256() looks it up in the provider store under a lock.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char d[SHA256_DIGEST_LENGTH];
  if (!md || EVP_Digest(token.data(), token.size(), d, nullptr, md, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  }
  return strings::Hex(d, sizeof d);
}

}  // namespace nq::accounts::tokenutil
