// The caller's own profile, with the payment client for its billing part.
#include "api/module/module.h"
#include "api/profile/profile_routes.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/platform_config.h"

namespace nq::modules {
namespace {

// The payment client, from the keys the platform configuration holds now: keys
// entered later take effect at the next start. No client without an outbound
// HTTP client; empty keys when the record cannot be read.
std::shared_ptr<const stripeutil::Client> MakeStripeClient(const Services& s) {
  if (!s.http) return nullptr;
  stripeutil::Keys keys;
  if (s.platform_config) {
    if (auto rec = s.platform_config(Context::Background()); rec.ok()) {
      keys = {(*rec)->StripeSecretKey, (*rec)->StripeWebhookSecret, (*rec)->StripePublishableKey};
    }
  }
  const std::string given = s.options ? s.options->test_hooks.stripe_base_url : std::string();
  return std::make_shared<const stripeutil::Client>(*s.http, std::move(keys), stripeutil::BaseURL(given));
}

}  // namespace

Module Profile() {
  return {
      .name = "profile",
      .folders = {},
      .depends = {"accounts", "bounty"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) {
                    accounts::RegisterProfileRoutes(api, s, MakeStripeClient(s));
                  }}},
  };
}

}  // namespace nq::modules
