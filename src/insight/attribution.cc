/*
 * Builds the label shown for an author: a tenant slug joined to a username or to a pseudonymous
 * code. The code is a keyed hash of the user id, so it stays the same for a user only while the
 * key does. The key comes from the platform configuration or, failing that, from random bytes, and
 * a reader-writer lock lets it be replaced while codes are being made.
 */
#include "insight/attribution.h"

#include "accounts/org/invitepolicy.h"
#include "core/linelog.h"
#include "core/strings.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace nq::attribution {

Key::Key(Random) { SetRandom(); }

void Key::SetSalt(std::string_view key) {
  WriterLock lk(mu_);
  key_.assign(key);
}

std::string Key::Current() const {
  ReaderLock lk(mu_);
  return key_;
}

void Key::SetRandom() {
  unsigned char raw[32];
  SecureRandom(raw, sizeof raw);
  SetSalt(strings::Hex(raw, sizeof raw));
}

void SetSaltFrom(Key& key, const Result<std::shared_ptr<data::PlatformConfig>>& config) {
  if (config.ok() && !(*config)->AttributionSalt.empty()) {
    key.SetSalt((*config)->AttributionSalt);
    return;
  }
  key.SetRandom();
  linelog::Warn("[!] attribution key: {}; pseudonymous codes use a key of this process until the next start",
                config.ok() ? std::string("the platform configuration holds none")
                            : "the platform configuration cannot be read: " + config.error().Message());
}

namespace {

// Lower-case unpadded base32 (RFC 4648 alphabet) of the first `chars` characters.
std::string Base32Lower(const unsigned char* data, size_t n, size_t chars) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n && out.size() < chars; ++i) {
    // Bits pushed off the top were already emitted, since at most 4 are pending when 8 more
    // arrive.
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5 && out.size() < chars) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return out;
}

std::string TrimHyphens(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Code(const Key& key, const Uuid& user) {
  // Working on a copy keeps the lock out of the hashing and gives each code one consistent key.
  const std::string k = key.Current();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& bytes = user.bytes();
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), bytes.data(), bytes.size(), mac, &len);
  // Five characters use the first 25 bits of the hash, about 33.5 million codes, so two users can
  // share one.
  return "u" + Base32Lower(mac, len, 5);
}

std::string Slugify(std::string_view name) {
  std::string s = strings::Lower(strings::Trim(name));
  for (char& ch : s) {
    if (ch == '_') ch = '-';
  }
  // Runs of white space become one hyphen; everything outside a-z, 0-9 and
  // "-" goes; runs of hyphens collapse.
  std::string joined;
  bool in_space = false;
  for (char ch : s) {
    if (strings::IsSpace(ch)) {
      in_space = true;
      continue;
    }
    if (in_space) joined += '-';
    in_space = false;
    joined += ch;
  }
  // "R & D" arrives here as "r-&-d". Dropping "&" would leave two hyphens, so the test looks at
  // the last character kept, not the last one read.
  std::string kept;
  for (char ch : joined) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) continue;
    if (ch == '-' && !kept.empty() && kept.back() == '-') continue;
    kept += ch;
  }
  kept = TrimHyphens(std::move(kept));
  // The cut can leave a hyphen at the end, hence the second trim.
  if (kept.size() > 40) kept = TrimHyphens(kept.substr(0, 40));
  return kept;
}

Attribution Build(const Key& key, const data::Tenant* owner, const data::User* author, std::string_view mode,
                  const Uuid& viewer) {
  Attribution a;
  std::string slug;
  if (owner) {
    slug = !owner->Slug.empty() ? owner->Slug : Slugify(owner->Name);
    a.tenant_name = owner->Name;
  }
  a.tenant_slug = slug;
  // A missing owner or a nil viewer counts as external.
  a.external = !owner || viewer.IsNil() || viewer != owner->ID;
  std::string handle;
  if (author) {
    // Any mode other than "code" shows the username, even to external viewers.
    if (a.external && mode == "code") {
      handle = Code(key, author->ID);
      a.redact = true;
    } else {
      handle = author->Username;
    }
  }
  // The slug can be empty even with an owner, for example when the name has no a-z or digits; the
  // handle then stands alone.
  if (!slug.empty() && !handle.empty()) {
    a.display = slug + "-" + handle;
  } else {
    a.display = slug.empty() ? handle : slug;
  }
  return a;
}

bool IsFreeProvider(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return false;
  return accounts::invitepolicy::IsFreeEmailProvider(address.substr(at + 1));
}

}  // namespace nq::attribution
