/*
 * Builds the session and refresh cookies and finishes a sign-in. IssueSessionAndRedirect saves the
 * session, then the refresh token, and sets the cookies only after both saves, so a failed save
 * hands the browser nothing. Setting and clearing both go through BaseCookie, because a browser
 * replaces or drops a cookie only when name, domain and path match.
 */
#include "api/signin/session_issue.h"

#include "accounts/org/caps_for_user.h"
#include "accounts/signin/tokenutil.h"
#include "midware/user_event.h"
#include "core/cookies.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/errors.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {
namespace {

http::Cookie BaseCookie(const http::Ctx& c, std::string name, std::string value, std::string path) {
  http::Cookie k;
  k.name = std::move(name);
  k.value = std::move(value);
  k.path = std::move(path);
  k.domain = settings::Get().cookie_domain;
  k.http_only = true;
  // Follows the request, since browsers generally reject a Secure cookie set over plain HTTP.
  k.secure = c.Secure();
  // Without a configured domain the cookie is bound to the one host and Strict; with one it is
  // Lax, which browsers also send on top-level navigation from other sites.
  k.same_site = k.domain.empty() ? "Strict" : "Lax";
  return k;
}

// The cast is needed because the tick of system_clock may be coarser than a nanosecond.
std::chrono::system_clock::time_point ToSystem(Time t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(t.UnixNano())));
}

}  // namespace

void SetSessionCookie(http::Ctx& c, const std::string& session_id, Time expires) {
  http::Cookie k = BaseCookie(c, cookies::Session(), session_id, "/");
  k.expires = ToSystem(expires);
  c.SetCookie(k);
}

void SetRefreshCookie(http::Ctx& c, const std::string& token, Time expires) {
  http::Cookie k = BaseCookie(c, kRefreshCookie, token, kRefreshCookiePath);
  k.expires = ToSystem(expires);
  c.SetCookie(k);
}

void ClearSessionCookies(http::Ctx& c) {
  // One hour ago, in nanoseconds; an expiry in the past makes the browser delete the cookie.
  const Time gone = Time::Now().Add(-3600LL * 1000000000);
  http::Cookie s = BaseCookie(c, cookies::Session(), "", "/");
  s.expires = ToSystem(gone);
  c.SetCookie(s);
  http::Cookie r = BaseCookie(c, kRefreshCookie, "", kRefreshCookiePath);
  r.expires = ToSystem(gone);
  r.secure = true;
  c.SetCookie(r);
}

Error IssueSessionAndRedirect(http::Ctx& c, const data::Client& db, const data::User& u,
                              std::string_view redirect) {
  const Context& ctx = c.RequestContext();
  const Time now = Time::Now();
  const std::string session_id = Uuid::New().String();
  const Time session_end = now.Add(kSessionLifetimeNs);
  // A sign-in passes its time as the last argument, where RefreshSession passes null.
  if (Error e = SaveSession(db, ctx, u.ID, session_id, session_end, &now)) {
    return http::ServerFail("could not save session id", e);
  }
  auto refresh = tokenutil::New();
  if (!refresh.ok()) return http::Fail(500, "could not generate refresh token", refresh.error());
  const Time refresh_end = now.Add(kRefreshLifetimeNs);
  // A new UUID starts a new token family; a refresh instead hands on the family of the token it
  // used.
  if (Error e = SaveRefreshToken(db, ctx, u.ID, *refresh, refresh_end, Uuid::New().String())) {
    return http::ServerFail("could not save refresh token", e);
  }
  SetSessionCookie(c, session_id, session_end);
  SetRefreshCookie(c, *refresh, refresh_end);

  securityevent::Input in = UserEvent(c, "login_success", "info", "success", u);
  if (u.Edges.Tenant) in.TenantID = u.Edges.Tenant->ID;
  securityevent::Record(c, std::move(in));

  if (!redirect.empty()) return c.Redirect(redirect, 302);
  // `u` was read before the session was saved, so the new id is added to the body by hand.
  nlohmann::ordered_json body = u.ToJSON();
  body["sessionid"] = session_id;
  body["caps"] = ComputeCapsForUser(ctx, db, u).ToJSON();
  return c.SendJSONText(body.dump());
}

}  // namespace nq::accounts
