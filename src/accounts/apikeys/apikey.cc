/*
 * Creates, stores, revokes and checks API keys, keeping two short-lived in-memory maps by key id
 * to spare repeated work. ValidateKey reads the row on each call and uses one map to skip the slow
 * hash comparison for a secret that matched recently. LoadKeyState uses the other to skip the
 * database read itself, and CheckKeyUsable then judges the state it returns. RevokeKey empties
 * both maps after its update, and a generation counter stops a load already under way from putting
 * old data back.
 */
#include "accounts/apikeys/apikey.h"

#include "core/mutex.h"
#include "core/strings.h"
#include "accounts/apikeys/apikey_base64.h"
#include "accounts/org/audit_row.h"
#include "accounts/signin/password.h"
#include "accounts/security_events/securityevent.h"
#include "accounts/signin/tokenutil.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/api_key.h"
#include "data/gen/audit_log.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>
#include <unordered_map>

namespace nq::accounts::apikey {
namespace {

// RAND_bytes returns 1 on success and 0 or -1 on failure, so testing for nonzero would accept an
// error.
bool RandomBytes(unsigned char* out, int n) { return RAND_bytes(out, n) == 1; }

// Audit rows are written after the key change and outside any transaction;
// their failure does not undo or fail the change.
void WriteAuditLog(const data::Client& db, const Context& ctx, const std::string& action, Uuid actor,
                   Uuid tenant, Uuid resource) {
  (void)WriteAuditRow(db, ctx, {action, "ApiKey", resource, actor, tenant});
}

}  // namespace

namespace {

// Values by key id, kept kKeyStateTTL; Forget drops them all.
template <class T>
class KeptByKeyID {
 public:
  using Clock = std::chrono::steady_clock;
  // A bound on kept values; reaching it starts over with an empty map.
  static constexpr std::size_t kMaxEntries = 10000;

  // Returns a copy, so the caller holds no reference into the map once the lock is released. A
  // stale entry is reported as missing but stays in the map until it is overwritten or the map is
  // cleared.
  std::optional<T> Get(const std::string& key_id) {
    nq::MutexLock lk(mu_);
    auto it = entries_.find(key_id);
    if (it == entries_.end() || it->second.generation != generation_ || Clock::now() >= it->second.until) {
      return std::nullopt;
    }
    return it->second.value;
  }
  // `generation` is the value of Generation() taken before the row was read,
  // so a value read before a Forget is never kept after it.
  void Put(const std::string& key_id, const T& v, uint64_t generation) {
    nq::MutexLock lk(mu_);
    // Suppose a loader takes generation 4, reads the row, and a Forget then moves the counter to
    // 5: its Put carries 4 and is dropped, so the next Get misses and reads afresh.
    if (generation != generation_) return;
    // The size is tested before looking for the key, so refreshing an existing entry in a full map
    // also empties it. The cost is extra reads and comparisons, not wrong answers.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    // The steady clock keeps the lifetime unaffected by changes to the system time.
    entries_[key_id] = Entry{v, Clock::now() + kKeyStateTTL, generation};
  }
  uint64_t Generation() {
    nq::MutexLock lk(mu_);
    return generation_;
  }
  void Forget() {
    nq::MutexLock lk(mu_);
    entries_.clear();
    // Clearing alone would not be enough: a load that began earlier could still store its old
    // value afterwards.
    ++generation_;
  }

 private:
  struct Entry {
    T value;
    Clock::time_point until;
    uint64_t generation;
  };
  nq::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

KeptByKeyID<KeyState>& States() {
  // Allocated once and never destroyed, so threads still running during process exit do not touch
  // a dead map.
  static auto* c = new KeptByKeyID<KeyState>();
  return *c;
}

// Secrets that matched a key's hash a moment ago: the hash and the SHA-256 of
// the secret, never the secret.
struct MatchedSecret {
  // Kept to tie the match to the hash it was made against; a row with a different hash cannot use
  // it.
  std::string key_hash;
  std::string secret_digest;
};

KeptByKeyID<MatchedSecret>& MatchedSecrets() {
  static auto* c = new KeptByKeyID<MatchedSecret>();
  return *c;
}

}  // namespace

// The key id is 16 random bytes as hex behind "nq_", 35 characters in all. The secret is 32 random
// bytes as text, and it is that text which is hashed, since clients send the text back. Its 43
// characters stay within the 72 bytes bcrypt takes into account.
Result<GeneratedKey> GenerateKey() {
  unsigned char id[16];
  if (!RandomBytes(id, sizeof id)) return Wrap(NewError("random source failed"), "generating key id bytes: ");
  unsigned char secret[32];
  if (!RandomBytes(secret, sizeof secret)) return Wrap(NewError("random source failed"), "generating secret bytes: ");
  GeneratedKey k;
  k.key_id = "nq_" + strings::Hex(id, sizeof id);
  k.secret = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  auto hash = HashPassword(k.secret);
  if (!hash.ok()) return Wrap(hash.error(), "hashing secret: ");
  k.hash = std::move(*hash);
  return k;
}

Result<std::shared_ptr<data::ApiKey>> CreateKey(const data::Client& db, const Context& ctx, const NewKey& k) {
  data::ApiKeyCreate c = db.ApiKey().Create();
  c.SetName(k.name).SetScopes(data::Json(k.scopes)).SetKeyID(k.key_id).SetKeyHash(k.hash);
  // A nil id leaves the link unset instead of pointing the row at a nonexistent tenant or user.
  if (!k.tenant_id.IsNil()) c.SetOrgID(k.tenant_id);
  if (!k.creator_id.IsNil()) c.SetCreatedByID(k.creator_id);
  if (k.expires_at) c.SetExpiresAt(*k.expires_at);
  if (k.consortium_membership_id) c.SetConsortiumMembershipID(*k.consortium_membership_id);
  auto saved = c.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "saving api key: ");
  // Runs only after a successful save, since the audit row needs the new row's ID.
  WriteAuditLog(db, ctx, "create", k.creator_id, k.tenant_id, (*saved)->ID);
  return saved;
}

Result<std::vector<std::shared_ptr<data::ApiKey>>> ListKeys(const data::Client& db, const Context& ctx,
                                                            Uuid tenant_id) {
  // The tenant condition goes through the Org link, so keys without a tenant appear in no list.
  auto keys = db.ApiKey()
                  .Query()
                  .Where({data::apikey::Org.HasWith({data::tenant::ID(tenant_id)}), data::apikey::RevokedAt.IsNil()})
                  .All(ctx);
  if (!keys.ok()) return Wrap(keys.error(), "querying api keys: ");
  return keys;
}

Error RevokeKey(const data::Client& db, const Context& ctx, Uuid id, Uuid tenant_id, Uuid actor_id) {
  // One conditional update, so two revocations cannot both succeed and a
  // revocation time, once set, is never overwritten.
  auto n = db.ApiKey()
               .Update()
               .Where({data::apikey::ID(id), data::apikey::Org.HasWith({data::tenant::ID(tenant_id)}),
                       data::apikey::RevokedAt.IsNil()})
               .SetRevokedAt(Time::Now())
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "revoking api key: ");
  // Zero updated rows can mean an unknown id, another tenant's key or one already revoked; the
  // caller is not told which.
  if (*n == 0) return Wrap(data::MakeNotFound(data::apikey::Label), "api key not found: ");
  // Must follow the update. If the maps were emptied first, a load in between could read the
  // unrevoked row and keep it under the new generation.
  ForgetKeyStates();
  WriteAuditLog(db, ctx, "revoke", actor_id, tenant_id, id);
  return Error();
}

Result<std::shared_ptr<data::ApiKey>> ValidateKey(const data::Client& db, const Context& ctx,
                                                  const std::string& key_id, const std::string& secret,
                                                  bool may_hash, securityevent::Recorder* last_use) {
  // Revoked keys are filtered out in the query, so they give the same "not found" as unknown ids.
  // The loaded links let the checks below and the caller use them without another query.
  auto key = db.ApiKey()
                 .Query()
                 .Where({data::apikey::KeyID(key_id), data::apikey::RevokedAt.IsNil()})
                 .With(data::apikey::Org)
                 .With(data::apikey::ConsortiumMembership)
                 .With(data::apikey::CreatedBy)
                 .Only(ctx);
  if (!key.ok()) {
    if (data::IsNotFound(key.error())) return NewError(ErrorKind::kUnauthenticated, "api key not found");
    return Wrap(key.error(), "querying api key: ");
  }
  const data::ApiKey& k = **key;
  // The comparison is strict, so a key still works at the exact instant of its expiry.
  if (k.ExpiresAt && Time::Now() > *k.ExpiresAt) return NewError(ErrorKind::kUnauthenticated, "api key expired");
  // A key without a creator passes, matching the default of creator_enabled in KeyState.
  if (k.Edges.CreatedBy && !k.Edges.CreatedBy->Enabled) return NewError(ErrorKind::kUnauthenticated, "api key creator disabled");
  const std::string digest = tokenutil::Hash(secret);
  // Reached after the row's own checks, so a kept match cannot revive a revoked or expired key.
  // Both digests come from tokenutil::Hash, and CRYPTO_memcmp takes the same time wherever they
  // differ.
  if (auto kept = MatchedSecrets().Get(key_id); kept && kept->key_hash == k.KeyHash &&
                                                CRYPTO_memcmp(kept->secret_digest.data(), digest.data(), digest.size()) == 0) {
    return key;
  }
  // Placed after the kept match, so a recently matched secret still passes when hashing is not
  // allowed.
  if (!may_hash) return NewError(ErrorKind::kTooManyRequests, "secret check not admitted");
  // Taken before the slow comparison, so a Forget that happens while it runs makes the Put below
  // drop the match.
  const uint64_t generation = MatchedSecrets().Generation();
  if (!CheckPassword(k.KeyHash, secret)) return NewError(ErrorKind::kUnauthenticated, "invalid api key secret");
  MatchedSecrets().Put(key_id, MatchedSecret{k.KeyHash, digest}, generation);

  // The background write may run after this call has returned, so it captures the row id by value
  // and not a reference to the key.
  const Uuid row = k.ID;
  if (last_use) {
    last_use->Submit([row](const data::Client& w, const Context& bg) {
      (void)w.ApiKey().UpdateOneID(row).SetLastUsedAt(Time::Now()).Exec(bg);
    });
  }
  return key;
}

// A failed query, an unknown key and a key without a creator all give the nil UUID, so callers
// cannot tell them apart.
Uuid ActorID(const data::Client& db, const Context& ctx, const std::string& key_id) {
  auto key = db.ApiKey().Query().Where(data::apikey::KeyID(key_id)).With(data::apikey::CreatedBy).Only(ctx);
  if (!key.ok() || !(*key)->Edges.CreatedBy) return Uuid();
  return (*key)->Edges.CreatedBy->ID;
}

Result<KeyState> LoadKeyState(const data::Client& db, const Context& ctx, const std::string& key_id) {
  if (auto kept = States().Get(key_id)) return *kept;
  // Must be read before the query; taken afterwards, it could label a row read before a Forget as
  // current.
  const uint64_t generation = States().Generation();
  // Does not filter on revocation, so a revoked key yields a state with revoked set, which
  // CheckKeyUsable reports by name. Errors are not kept, so an unknown key id is queried again
  // each time.
  auto key = db.ApiKey().Query().Where(data::apikey::KeyID(key_id)).With(data::apikey::Org).With(data::apikey::CreatedBy).Only(ctx);
  if (!key.ok()) {
    if (data::IsNotFound(key.error())) return NewError(ErrorKind::kUnauthenticated, "api key not found");
    return Wrap(key.error(), "querying api key: ");
  }
  const data::ApiKey& k = **key;
  KeyState s;
  s.row_id = k.ID;
  if (k.Edges.Org) s.org_id = k.Edges.Org->ID;
  if (k.Edges.CreatedBy) {
    s.actor = k.Edges.CreatedBy->ID;
    s.creator_enabled = k.Edges.CreatedBy->Enabled;
  }
  s.revoked = k.RevokedAt.has_value();
  s.expires_at = k.ExpiresAt;
  States().Put(key_id, s, generation);
  return s;
}

// The first failing test names the reason: a key both revoked and expired is reported as revoked.
// Expiry is judged against the caller's time, so a kept state can still expire on time.
Error CheckKeyUsable(const KeyState& s, Time now) {
  if (s.revoked) return NewError(ErrorKind::kUnauthenticated, "api key revoked");
  if (s.expires_at && now > *s.expires_at) return NewError(ErrorKind::kUnauthenticated, "api key expired");
  if (!s.creator_enabled) return NewError(ErrorKind::kUnauthenticated, "api key creator disabled");
  return Error();
}

// Each map has its own lock, so the two are emptied one after the other and not as a single step.
void ForgetKeyStates() {
  States().Forget();
  MatchedSecrets().Forget();
}

std::vector<std::string> Scopes(const data::ApiKey& key) {
  std::vector<std::string> out;
  // Stored scopes are free JSON; anything but an array counts as no scopes. From ["a", 1, "b"] the
  // result is "a" and "b".
  if (!key.Scopes.is_array()) return out;
  for (const auto& s : key.Scopes) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace nq::accounts::apikey
