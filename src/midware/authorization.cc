/*
 * Builds the guard that finds a request's caller: it looks at the Authorization header, then the
 * session cookie, then the sessionid header, and hands the first credential it recognizes to the
 * matching check, whose answer it returns unchanged.
 */
#include "accounts/signin/session_cache_hooks.h"
#include "core/cookies.h"
#include "core/logger.h"
#include "core/url_mask.h"
#include "midware/apikey_auth.h"
#include "http/errors.h"
#include "midware/auth.h"

namespace nq::midware {
namespace {

// A string shorter than the prefix compares unequal, since substr clamps the length.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

http::Handler EnforceAuthorization() {
  // Runs when the guard is built, not per request, and gives the accounts code its way to the
  // session cache.
  accounts::SetSessionCacheHooks({ClearSessionCache, InvalidateSession, InvalidateUserSessions, MarkUserStale,
                                  MarkTenantStale, MarkAllStale});
  return http::Named(kAuthGuardName, [](http::Ctx& c) -> Error {
    const std::string_view auth = c.Get("Authorization");
    if (StartsWith(auth, "Bearer ")) {
      return VerifyBearerToken(c, auth.substr(7));
    }
    if (StartsWith(auth, "Basic ")) {
      return VerifyBasicAPIKey(c, auth.substr(6));
    }
    std::string_view sid = c.Cookies(cookies::Session());
    if (sid.empty()) sid = c.Get("sessionid");
    if (!sid.empty()) return VerifySession(c, sid);
    logger::FromCtx(c.RequestContext())
        .Info("unauthenticated request: no session ID",
              {logger::String("ip", c.IP()), logger::String("path", MaskTokens(c.Path()))});
    return http::Fail(401, "not authenticated");
  });
}

}  // namespace nq::midware
