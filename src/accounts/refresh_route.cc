// POST /auth/refresh/: a new session from the one-time refresh token.
#include "accounts/session_cache_hooks.h"
#include "accounts/session_handlers.h"
#include "accounts/session_issue.h"
#include "accounts/tokenutil.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/refresh_token.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {

// Exchanges the refresh cookie for a new session and a new refresh token. The steps run in a fixed
// order: look the token up, check its user, revoke it, store the replacements, then set the
// cookies. A token that cannot be used answers 401, a failing store or generator 500.
Error RefreshSession(http::Ctx& c, const data::Client& db) {
  const std::string presented(c.Cookies(kRefreshCookie));
  if (presented.empty()) return c.JSONError(401, "no refresh token");
  const Context& ctx = c.RequestContext();
  // One reading of the clock serves the expiry test, the revocation stamp and both new lifetimes,
  // so they all count from the same instant.
  const Time now = Time::Now();
  // The lookup goes by the token's hash, and a zero RevokedAt marks a token as live. Unknown,
  // revoked and expired tokens all fail to match, so the client gets the same 401 for each.
  auto row = db.RefreshToken()
                 .Query()
                 .Where({data::refreshtoken::TokenHash.EQ(tokenutil::Hash(presented)),
                         data::refreshtoken::RevokedAt.EQ(Time()), data::refreshtoken::ExpiresAt.GT(now)})
                 .With(data::refreshtoken::User, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                 .Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return c.JSONError(401, "invalid or expired refresh token");
    return c.JSONError(500, "failed to validate refresh token");
  }
  const std::shared_ptr<data::User> u = (*row)->Edges.User;
  // Tested before the revocation, so a refusal here leaves the token row unchanged.
  if (!u || !u->Enabled) return c.JSONError(401, "user not found or disabled");

  // Revoke only if still live: of two refreshes with one token, one wins.
  auto revoked = db.RefreshToken()
                     .Update()
                     .Where({data::refreshtoken::ID.EQ((*row)->ID), data::refreshtoken::RevokedAt.EQ(Time())})
                     .SetRevokedAt(now)
                     .Save(ctx);
  if (!revoked.ok()) return c.JSONError(500, "failed to revoke old refresh token");
  // Two requests may both have read the row as live; the update then counts 1 for the first and 0
  // for the second, which stops here.
  if (*revoked != 1) return c.JSONError(401, "invalid or expired refresh token");

  const std::string session_id = Uuid::New().String();
  const Time session_end = now.Add(kSessionLifetimeNs);
  if (SaveSession(db, ctx, u->ID, session_id, session_end, nullptr)) {
    return c.JSONError(500, "failed to extend session");
  }
  auto next = tokenutil::New();
  if (!next.ok()) return c.JSONError(500, "failed to generate refresh token");
  const Time refresh_end = now.Add(kRefreshLifetimeNs);
  if (SaveRefreshToken(db, ctx, u->ID, *next, refresh_end)) {
    return c.JSONError(500, "failed to save refresh token");
  }
  ClearCachedSessions();
  // Cookies are set only after both saves succeeded, with the same end times that were stored. The
  // refresh cookie carries the token itself, since the next refresh hashes what it is given.
  SetSessionCookie(c, session_id, session_end);
  SetRefreshCookie(c, *next, refresh_end);
  return c.JSON(nlohmann::json{{"message", "session refreshed"}});
}

}  // namespace nq::accounts
