/*
 * Authenticates requests that carry an API key, either as a bearer token issued for the key or as
 * basic credentials holding its id and secret. Both paths check the key against the database and
 * end in PassAsKey, which stores the identity in the request locals and runs the next handler.
 * Refused credentials answer 401, and failed lookups count as server failures.
 */
#include "midware/apikey_auth.h"

#include "core/strings.h"
#include "accounts/apikeys/apikey.h"
#include "accounts/apikeys/apikey_base64.h"
#include "accounts/signin/auth_database.h"
#include "accounts/apikeys/keytoken.h"
#include "midware/request_locals.h"
#include "midware/user_event.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/api_key.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"
#include "midware/ratelimit.h"

#include <string>
#include <vector>

namespace nq::midware {
namespace {

Error PassAsKey(http::Ctx& c, Uuid actor, std::shared_ptr<data::Tenant> tenant, std::string key_id,
                std::vector<std::string> scopes) {
  // This user is assembled here, not loaded: only the id and the tenant are set, so later handlers
  // cannot rely on its other fields. The locals must be in place before Next runs them.
  auto u = std::make_shared<data::User>();
  u->ID = actor;
  u->Edges.Tenant = std::move(tenant);
  c.Locals(accounts::kUserLocal, std::shared_ptr<const data::User>(std::move(u)));
  c.Locals(accounts::kAPIKeyIDLocal, std::move(key_id));
  c.Locals(accounts::kAPIKeyScopesLocal, std::move(scopes));
  return c.Next();
}

// A refused credential (kind unauthenticated) answers 401 with `refusal`; a
// lookup that failed (the database is down) is the server's failure.
Error RefuseOrFail(const Error& err, std::string refusal, std::string failure) {
  if (err.Kind() == ErrorKind::kUnauthenticated) return http::Fail(401, std::move(refusal), err);
  return http::ServerFail(std::move(failure), err);
}

}  // namespace

Error VerifyBearerToken(http::Ctx& c, std::string_view token) {
  auto claims = accounts::apikey::ParseKeyToken(token);
  if (!claims.ok()) return http::Fail(401, "invalid bearer token");
  auto db = accounts::AuthDatabase();
  if (!db) return http::Fail(500, "failed to validate bearer token", NewError("no database for api keys"));
  const Context bg = Context::Background();
  auto tenant = db->Tenant().Get(bg, claims->OrgID);
  if (!tenant.ok()) {
    if (data::IsNotFound(tenant.error())) return http::Fail(401, "org not found for bearer token");
    return http::ServerFail("failed to load org for bearer token", tenant.error());
  }
  // A token ends with its key: revoked, expired, moved or with its creator disabled.
  auto state = accounts::apikey::LoadKeyState(*db, bg, claims->KeyID);
  if (!state.ok()) return RefuseOrFail(state.error(), "invalid bearer token", "failed to validate bearer token");
  // CheckKeyUsable returns an error, so a true value means the key is unusable. Every cause gives
  // the same text, which does not tell the client why.
  if (accounts::apikey::CheckKeyUsable(*state, Time::Now()) || state->org_id != claims->OrgID) {
    return http::Fail(401, "invalid bearer token");
  }
  // The scopes are those in the token's claims; the basic path reads them from the key record.
  return PassAsKey(c, state->actor, std::move(*tenant), std::move(claims->KeyID), std::move(claims->Scopes));
}

Error VerifyBasicAPIKey(http::Ctx& c, std::string_view value) {
  auto decoded = accounts::apikey::Base64StdDecode(strings::Trim(value));
  if (!decoded) return http::Fail(401, "invalid basic credentials");
  // Only the first colon separates, so "id:a:b" gives the secret "a:b". An empty id is refused
  // here, while an empty secret goes on to ValidateKey.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return http::Fail(401, "invalid basic credentials");
  const std::string key_id = decoded->substr(0, colon);
  const std::string secret = decoded->substr(colon + 1);

  auto db = accounts::AuthDatabase();
  if (!db) return http::Fail(500, "failed to validate api key", NewError("no database for api keys"));
  // An address with many refused credentials gets no more bcrypt comparisons;
  // a secret that matched a moment ago needs none.
  auto key = accounts::apikey::ValidateKey(*db, Context::Background(), key_id, secret, BasicFailuresAllowed(c.IP()),
                                           accounts::securityevent::RecorderOf(c));
  if (!key.ok()) {
    if (key.error().Kind() == ErrorKind::kTooManyRequests) return RefuseBasicByIP(c);
    // Only refused credentials count against the address. A database failure does not, so an
    // outage cannot use up a client's allowance.
    if (key.error().Kind() == ErrorKind::kUnauthenticated) CountBasicFailure(c.IP());
    return RefuseOrFail(key.error(), "invalid api key", "failed to validate api key");
  }
  if (!(*key)->Edges.Org) return http::Fail(401, "api key has no org");
  // A key without a creator acts under a default Uuid.
  const Uuid actor = (*key)->Edges.CreatedBy ? (*key)->Edges.CreatedBy->ID : Uuid();
  return PassAsKey(c, actor, (*key)->Edges.Org, (*key)->KeyID, accounts::apikey::Scopes(**key));
}

}  // namespace nq::midware
