// The caller's own profile, with the payment client for its billing part.
#include "api/module/module.h"
#include "api/profile/profile_routes.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/services.h"

namespace nq::modules {

Module Profile() {
  return {
      .name = "profile",
      .folders = {},
      .depends = {"accounts", "bounty"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) {
                    // The marketplace's client, borrowed: it lives as long as the modules.
                    accounts::RegisterProfileRoutes(
                        api, s, std::shared_ptr<const stripeutil::Client>(std::shared_ptr<void>(), s.stripe));
                  }}},
  };
}

}  // namespace nq::modules
