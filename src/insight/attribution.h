// The contributor line of shared content: who wrote it, as one viewer sees
// it. Members of the owning organisation see the author's user name; other
// organisations see the user name or, when the owner chose pseudonymous
// attribution ("code"), a short stable code keyed by the installation's
// secret. The key lives in one `Key` of the process (Services::attribution),
// read under its lock for every code; it is never logged or answered.
#pragma once

#include "core/error.h"
#include "core/mutex.h"
#include "core/uuid.h"

#include <memory>
#include <string>
#include <string_view>

namespace nq::data {
class PlatformConfig;
class Tenant;
class User;
}  // namespace nq::data

namespace nq::attribution {

struct Attribution {
  std::string display;
  std::string tenant_slug;
  std::string tenant_name;
  bool external = true;
  bool redact = false;  // the handle is the code: callers hide the author's other personal fields
};

// The key of the pseudonymous codes.
class Key {
 public:
  Key() = default;
  // A key of this process alone, random.
  struct Random {};
  explicit Key(Random);
  void SetSalt(std::string_view key) EXCLUDES(mu_);
  std::string Current() const EXCLUDES(mu_);
  // A random key of this process, for when the configured one cannot be read.
  void SetRandom() EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::string key_ GUARDED_BY(mu_);
};

// The start-up's setting of the key: the configuration record's
// attribution_salt; a random key of this process, with one warning line
// (never the key), when the record cannot be read or holds none.
void SetSaltFrom(Key& key, const Result<std::shared_ptr<data::PlatformConfig>>& config);

// "u" and the first five characters of the lower-case unpadded base32 of
// HMAC-SHA256(key, the 16 bytes of the id).
std::string Code(const Key& key, const Uuid& user);
// An organisation name as a slug of at most 40 characters.
std::string Slugify(std::string_view name);
// The attribution of a contribution of `owner` (may be null) by `author` (may
// be null) under `mode` (the owner's attribution_policy) as `viewer` sees it
// (the nil id for no viewing organisation).
Attribution Build(const Key& key, const data::Tenant* owner, const data::User* author, std::string_view mode,
                  const Uuid& viewer);
// Whether the domain after the address's last "@" is a free mail provider.
bool IsFreeProvider(std::string_view address);

}  // namespace nq::attribution
