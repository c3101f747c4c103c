#include "accounts/session_cache_hooks.h"
#include "core/cookies.h"
#include "core/logger.h"
#include "core/url_mask.h"
#include "midware/auth.h"

#if __has_include("midware/apikey_auth.h")
#include "midware/apikey_auth.h"
#define NQ_HAVE_APIKEY_AUTH 1
#endif

namespace nq::midware {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

http::Handler EnforceAuthorization() {
  accounts::SetSessionCacheHooks({ClearSessionCache, InvalidateSession});
  return [](http::Ctx& c) -> Error {
    const std::string_view auth = c.Get("Authorization");
    if (StartsWith(auth, "Bearer ")) {
#ifdef NQ_HAVE_APIKEY_AUTH
      return VerifyBearerToken(c, auth.substr(7));
#else
      return c.JSONError(401, "invalid bearer token");
#endif
    }
    if (StartsWith(auth, "Basic ")) {
#ifdef NQ_HAVE_APIKEY_AUTH
      return VerifyBasicAPIKey(c, auth.substr(6));
#else
      return c.JSONError(401, "invalid basic credentials");
#endif
    }
    std::string_view sid = c.Cookies(cookies::Session());
    if (sid.empty()) sid = c.Get("sessionid");
    if (!sid.empty()) return VerifySession(c, sid);
    logger::FromCtx(c.RequestContext())
        .Info("unauthenticated request: no session ID",
              {logger::String("ip", c.IP()), logger::String("path", MaskTokens(c.Path()))});
    return c.JSONError(401, "not authenticated");
  };
}

}  // namespace nq::midware
