// API keys: a public key id ("nq_" + 32 hex) and a secret (43 characters of
// base64url) that let a program act for one tenant. The secret is shown once and
// stored only as its bcrypt hash. Keys are listed, revoked for good and
// validated; nothing else about a key changes after creation but its last use.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The unrevoked, unexpired key `key_id` whose hash matches `secret`, with its
// tenant and consortium membership loaded. Errors: "api key not found",
// "querying api key: ...", "api key expired", "invalid api key secret"; the
// refusals are of kind unauthenticated, a failed query keeps its own. On
// success the key's last use is written in the background.
Result<std::shared_ptr<data::ApiKey>> ValidateKey(const data::Client& db, const Context& ctx,
                                                  const std::string& key_id, const std::string& secret);

// The id of the user who created key `key_id` (revoked or not), or the nil UUID.
Uuid ActorID(const data::Client& db, const Context& ctx, const std::string& key_id);

// The key's stored scopes as texts (entries that are not texts are skipped).
std::vector<std::string> Scopes(const data::ApiKey& key);

}  // namespace nq::accounts::apikey
