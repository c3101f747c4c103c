// Second factors: setting up codes and WebAuthn credentials.
#include "api/mfa/second_factor_routes.h"
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

Module MFA() {
  return {
      .name = "mfa",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) { accounts::RegisterMFASetupRoutes(api, s); }}},
  };
}

}  // namespace nq::modules
