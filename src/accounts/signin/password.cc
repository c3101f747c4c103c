/*
 * Hashes passwords with bcrypt through the system's crypt library and checks them by hashing again
 * and comparing; both paths refuse the same inputs through Hashable.
 */
#include "accounts/signin/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace nq::accounts {
namespace {

constexpr std::size_t kMaxBytes = 72;
constexpr unsigned long kCost = 10;

bool Hashable(std::string_view plain) {
  return plain.size() <= kMaxBytes && plain.find('\0') == std::string_view::npos;
}

// crypt_r output, or empty on failure ("*0"/"*1" or null).
std::string Crypt(const std::string& plain, const std::string& setting) {
  // A buffer of its own for each call lets threads hash at the same time; it is large, hence the
  // heap.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(plain.c_str(), setting.c_str(), data.get());
  if (!out || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view plain) {
  if (plain.size() > kMaxBytes) return NewError("bcrypt: password length exceeds 72 bytes");
  if (!Hashable(plain)) return NewError("bcrypt: password contains a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt's randomness from the system.
  if (!crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt)) {
    return NewError("bcrypt: cannot make a salt");
  }
  std::string hash = Crypt(std::string(plain), salt);
  if (hash.empty()) return NewError("bcrypt: hashing failed");
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view plain) {
  if (hash.size() < 7 || hash.substr(0, 2) != "$2" || !Hashable(plain)) return false;
  // The stored hash serves as the setting, since it carries the prefix, cost and salt; a failed
  // Crypt gives an empty string, which the size test rejects.
  std::string got = Crypt(std::string(plain), std::string(hash));
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace nq::accounts
