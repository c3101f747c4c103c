// Short-lived bearer tokens issued for API keys: compact JWS (HS256) whose
// claims name the key's tenant, the key id and its scopes, valid for 15 minutes.
// Signed and verified with the server's token-signing secret; nothing about a
// token is stored, so it cannot be revoked before it expires.
#pragma once

#include "core/error.h"
#include "core/uuid.h"

#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class ApiKey;
}

namespace nq::accounts::apikey {

inline constexpr int kTokenLifetimeSeconds = 900;

// A token for `key`, whose tenant edge must be loaded: "api key has no org edge
// loaded" otherwise, "signing api key token: ..." when signing fails (also when
// no token-signing secret is configured).
Result<std::string> IssueToken(const data::ApiKey& key);

struct KeyClaims {
  Uuid OrgID;
  std::string KeyID;
  std::vector<std::string> Scopes;
};

// Verifies signature (HS256, HS384 or HS512 under the signing secret; any other
// algorithm is refused) and the time claims, and returns the key's claims.
// Errors: "parsing api key token: ..." or "invalid api key token".
Result<KeyClaims> ParseKeyToken(std::string_view token);

}  // namespace nq::accounts::apikey
