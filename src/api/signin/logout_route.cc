// POST /logout/: ends the caller's session and its refresh tokens.
#include "midware/request_locals.h"
#include "midware/user_event.h"
#include "accounts/signin/session_cache_hooks.h"
#include "api/signin/session_handlers.h"
#include "api/signin/session_issue.h"
#include "api/signin/session_routes.h"
#include "data/client.h"
#include "data/gen/refresh_token.h"
#include "data/gen/user.h"
#include "core/services.h"
#include "http/bind.h"
#include "http/errors.h"

namespace nq::accounts {

Error SignOut(http::Ctx& c, const data::Client& db) {
  const auto* local = c.Locals(kUserLocal);
  if (!local || !*local) return http::Fail(401, "not authenticated");
  const data::User& caller = **local;
  const Context& ctx = c.RequestContext();
  // An API-key caller has no browser session; its user id is the key's
  // creator, whose session is not the caller's to end.
  const bool session_caller = c.Locals(kAPIKeyIDLocal) == nullptr;
  auto stored = session_caller ? db.User().Get(ctx, caller.ID) : Result<std::shared_ptr<data::User>>(NewError("api key"));
  if (stored.ok()) {
    const data::User& u = **stored;
    const Time now = Time::Now();
    if (Error e = db.User().UpdateOneID(u.ID).ClearSessionID().SetSessionExpire(now).Exec(ctx)) {
      return http::ServerFail("failed to invalidate session", e);
    }
    // Every cached session of the user, not only this one: an older sign-in
    // may still sit in the cache although its id is no longer stored.
    if (!u.SessionID.empty()) DropCachedSession(u.SessionID);
    DropCachedSessionsOf(u.ID);
    auto revoked = db.RefreshToken()
                       .Update()
                       .Where({data::refreshtoken::User.HasWith({data::user::ID.EQ(u.ID)}),
                               data::refreshtoken::RevokedAt.EQ(Time())})
                       .SetRevokedAt(now)
                       .Save(ctx);
    if (!revoked.ok()) return http::ServerFail("failed to invalidate session", revoked.error());
    securityevent::Record(c, UserEvent(c, "logout", "info", "success", u));
  }
  ClearSessionCookies(c);
  c.Status(204);
  return c.Send("");
}

void RegisterLogoutRoute(http::Router& api, const Services& s) { api.Post("/logout/", http::Bind(SignOut, *s.db)); }

}  // namespace nq::accounts
