// POST /auth/refresh/: a new session from the one-time refresh token.
//
// Each rotation marks the used row "rotated" and hands its family on to the new
// token. A rotated token presented again means that two parties hold the
// family's tokens: the family's live token is revoked, the user's session
// ended, and a "refresh_token_reuse" event recorded.
#include "accounts/signin/session_cache_hooks.h"
#include "api/signin/session_handlers.h"
#include "api/signin/session_issue.h"
#include "accounts/signin/tokenutil.h"
#include "midware/user_event.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/refresh_token.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/errors.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {
namespace {

constexpr const char* kRotated = "rotated";

// Rows written before families existed stand for their own family.
std::string FamilyOf(const data::RefreshToken& row) { return row.Family.empty() ? row.ID.String() : row.Family; }

// Ends what a reused token's family still holds. The event is recorded only
// when something live was revoked, so replays of a dead family cost no write.
Error RevokeFamily(http::Ctx& c, const data::Client& db, const data::RefreshToken& row) {
  const Context& ctx = c.RequestContext();
  const Time now = Time::Now();
  auto n = db.RefreshToken()
               .Update()
               .Where({data::refreshtoken::Family.EQ(FamilyOf(row)), data::refreshtoken::RevokedAt.EQ(Time())})
               .SetRevokedAt(now)
               .Save(ctx);
  if (!n.ok()) return http::ServerFail("failed to revoke old refresh token", n.error());
  const std::shared_ptr<data::User> u = row.Edges.User;
  if (*n > 0 && u) {
    if (Error e = db.User().UpdateOneID(u->ID).ClearSessionID().SetSessionExpire(now).Exec(ctx)) {
      return http::ServerFail("failed to invalidate session", e);
    }
    DropCachedSessionsOf(u->ID);
    securityevent::Input in = UserEvent(c, "refresh_token_reuse", "critical", "denied", *u);
    if (u->Edges.Tenant) in.TenantID = u->Edges.Tenant->ID;
    in.Details = std::map<std::string, std::string>{{"revoked_tokens", std::to_string(*n)}};
    securityevent::Record(c, std::move(in));
  }
  return http::Fail(401, "invalid or expired refresh token");
}

}  // namespace

Error RefreshSession(http::Ctx& c, const data::Client& db) {
  const std::string presented(c.Cookies(kRefreshCookie));
  if (presented.empty()) return http::Fail(401, "no refresh token");
  const Context& ctx = c.RequestContext();
  const Time now = Time::Now();
  auto row = db.RefreshToken()
                 .Query()
                 .Where(data::refreshtoken::TokenHash.EQ(tokenutil::Hash(presented)))
                 .With(data::refreshtoken::User, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                 .Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return http::Fail(401, "invalid or expired refresh token");
    return http::ServerFail("failed to validate refresh token", row.error());
  }
  const data::RefreshToken& used = **row;
  if (!used.RevokedAt.IsZero()) {
    if (used.Status == kRotated) return RevokeFamily(c, db, used);
    return http::Fail(401, "invalid or expired refresh token");
  }
  if (!(used.ExpiresAt > now)) return http::Fail(401, "invalid or expired refresh token");
  const std::shared_ptr<data::User> u = used.Edges.User;
  if (!u || !u->Enabled) return http::Fail(401, "user not found or disabled");

  // Revoke only if still live: of two refreshes with one token, one wins.
  auto revoked = db.RefreshToken()
                     .Update()
                     .Where({data::refreshtoken::ID.EQ(used.ID), data::refreshtoken::RevokedAt.EQ(Time())})
                     .SetRevokedAt(now)
                     .SetStatus(kRotated)
                     .Save(ctx);
  if (!revoked.ok()) return http::ServerFail("failed to revoke old refresh token", revoked.error());
  if (*revoked != 1) return http::Fail(401, "invalid or expired refresh token");

  const std::string session_id = Uuid::New().String();
  const Time session_end = now.Add(kSessionLifetimeNs);
  if (Error e = SaveSession(db, ctx, u->ID, session_id, session_end, nullptr)) {
    return http::ServerFail("failed to extend session", e);
  }
  auto next = tokenutil::New();
  if (!next.ok()) return http::Fail(500, "failed to generate refresh token", next.error());
  const Time refresh_end = now.Add(kRefreshLifetimeNs);
  if (Error e = SaveRefreshToken(db, ctx, u->ID, *next, refresh_end, FamilyOf(used))) {
    return http::ServerFail("failed to save refresh token", e);
  }
  ClearCachedSessions();
  SetSessionCookie(c, session_id, session_end);
  SetRefreshCookie(c, *next, refresh_end);
  return c.JSON(nlohmann::json{{"message", "session refreshed"}});
}

}  // namespace nq::accounts
