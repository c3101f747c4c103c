// Signing in and out: passwords, WebAuthn, Google, the API-key token
// exchange, password resets and sign-up, behind the sign-in limiter.
#include "api/apikeys/apikey_routes.h"
#include "api/mfa/second_factor_routes.h"
#include "api/module/module.h"
#include "api/org/invitations.h"
#include "api/signin/passwordreset.h"
#include "api/signin/session_routes.h"
#include "core/services.h"

namespace nq::modules {

// The routes split by zone according to what a caller already has: those in kSignIn serve callers
// who may have no session yet, while sign-out sits in kAuthenticated because SignOut takes the
// user from the request locals and answers 401 when none is there.
Module SignIn() {
  return {
      .name = "signin",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kSignIn, true,
                  [](http::Router& api, const Services& s) {
                    // Does more than add routes: it also makes `s.db` the database of the session
                    // check.
                    accounts::RegisterSignInRoutes(api, s);
                    accounts::RegisterWebAuthnSignInRoutes(api, s);
                    accounts::RegisterGoogleSignInRoutes(api, s);
                    accounts::RegisterTokenExchangeRoute(api, s);
                    accounts::passwordreset::RegisterRoutes(api, s);
                    accounts::RegisterSignUpRoutes(api, s);
                  }},
                 {Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) { accounts::RegisterLogoutRoute(api, s); }}},
  };
}

}  // namespace nq::modules
