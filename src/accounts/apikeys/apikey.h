// API keys: a public key id ("nq_" + 32 hex) and a secret (43 characters of
// base64url) that let a program act for one tenant. The secret is shown once and
// stored only as its bcrypt hash. Keys are listed, revoked for good and
// validated; nothing else about a key changes after creation but its last use.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::accounts::securityevent {
class Recorder;
}

namespace nq::data {
class Client;
class ApiKey;
}  // namespace nq::data

namespace nq::accounts::apikey {

struct GeneratedKey {
  std::string key_id;
  std::string secret;
  std::string hash;
};
Result<GeneratedKey> GenerateKey();

struct NewKey {
  std::string name;
  std::vector<std::string> scopes;
  std::string key_id;
  Uuid tenant_id;
  Uuid creator_id;
  std::string hash;
  std::optional<Time> expires_at;
  std::optional<Uuid> consortium_membership_id;
};
// Stores the key ("saving api key: ...") and writes its creation audit row.
Result<std::shared_ptr<data::ApiKey>> CreateKey(const data::Client& db, const Context& ctx, const NewKey& k);

// The tenant's unrevoked keys, expired ones included ("querying api keys: ...").
Result<std::vector<std::shared_ptr<data::ApiKey>>> ListKeys(const data::Client& db, const Context& ctx, Uuid tenant_id);

// Revokes the tenant's active key with row id `id`: "api key not found: ..."
// (wrapping the data layer's not-found error) when there is none. The audit
// row names `actor_id` (the revoking user) as its actor.
Error RevokeKey(const data::Client& db, const Context& ctx, Uuid id, Uuid tenant_id, Uuid actor_id);

// The unrevoked, unexpired key `key_id` whose hash matches `secret` and whose
// creator (when there is one) is enabled, with its tenant, consortium
// membership and creator loaded. Errors: "api key not found", "querying api
// key: ...", "api key expired", "api key creator disabled", "invalid api key
// secret"; the refusals are of kind unauthenticated, a failed query keeps its
// own. The row is read and checked on every call, but a secret that matched
// the key's hash within the last kKeyStateTTL is not compared with bcrypt
// again (only its SHA-256 is kept, beside the hash it matched). With
// `may_hash` false a secret that would need the comparison is refused with
// kind too-many-requests ("secret check not admitted"). The key's last use is
// written in the background through `last_use` (none: not written) after
// each bcrypt match, so at most once per kKeyStateTTL for a busy key.
Result<std::shared_ptr<data::ApiKey>> ValidateKey(const data::Client& db, const Context& ctx,
                                                  const std::string& key_id, const std::string& secret,
                                                  bool may_hash = true,
                                                  securityevent::Recorder* last_use = nullptr);

// The id of the user who created key `key_id` (revoked or not), or the nil UUID.
Uuid ActorID(const data::Client& db, const Context& ctx, const std::string& key_id);

// What a bearer request checks of its key's stored row, so that revoking or
// expiring the key, or disabling its creator, ends the key's tokens too.
struct KeyState {
  Uuid row_id;
  Uuid org_id;                    // nil when the key has no tenant
  Uuid actor;                     // the creator, nil when there is none
  bool revoked = false;
  std::optional<Time> expires_at;
  bool creator_enabled = true;    // true also when the creator is gone
};
// A read state (and a secret that matched) is kept this long per key;
// RevokeKey and ForgetKeyStates drop it earlier (the bound is for replicas
// that did not see the change).
inline constexpr std::chrono::seconds kKeyStateTTL{10};

// The state of key `key_id`: "api key not found" (kind unauthenticated) or
// "querying api key: ..." (the failed query's kind).
Result<KeyState> LoadKeyState(const data::Client& db, const Context& ctx, const std::string& key_id);
// Whether the key may act at `now`: "api key revoked", "api key expired" or
// "api key creator disabled" when not (kind unauthenticated).
Error CheckKeyUsable(const KeyState& s, Time now);
// Drops every kept state and matched secret (after changes to keys, users or
// tenants).
void ForgetKeyStates();

// The key's stored scopes as texts (entries that are not texts are skipped).
std::vector<std::string> Scopes(const data::ApiKey& key);

}  // namespace nq::accounts::apikey
