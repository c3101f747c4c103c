// The bounty marketplace: the NQX ledger, bounties with their escrow and
// artifacts, submissions and their acceptance, and the payment provider's
// client. Its routes stand among the authenticated ones, before the API-key
// scope guard; an installation that forwards its marketplace to an outside
// service mounts none of them (routes/api_routes.cc).
#include "api/bounty/routes.h"
#include "api/module/module.h"
#include "bounty/artifact.h"
#include "bounty/payout.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/platform_config.h"

#include <memory>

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

struct Built {
  std::shared_ptr<const stripeutil::Client> stripe;
  std::shared_ptr<bountyartifact::Artifacts> artifacts;
  payout::Turns turns;
};

}  // namespace

Module Bounty() {
  return {
      .name = "bounty",
      .folders = {"bounty"},
      .depends = {"samples", "insight"},
      .routes = {{Zone::kRoot, true,
                  [](http::Router& root, const Services& s) {
                    bountyroutes::RegisterBillingWebhook(root, s);
                    bountyroutes::RegisterBillingTestHooks(root, s);
                  }},
                 {Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) {
                    bountyroutes::RegisterBillingRoutes(api, s);
                    bountyroutes::RegisterBountyRoutes(api, s);
                    bountyroutes::RegisterSubmissionRoutes(api, s);
                  }},
                 {Zone::kPlatformAdmin, true,
                  [](http::Router& admin, const Services& s) { bountyroutes::RegisterReconciliationRoutes(admin, s); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto built = std::make_shared<Built>();
        built->stripe = MakeStripeClient(s);
        s.stripe = built->stripe.get();
        s.payout_turns = &built->turns;
        if (s.db) {
          built->artifacts = std::make_shared<bountyartifact::Artifacts>(*s.db, s.blobs);
          s.bounty_artifacts = built->artifacts.get();
        }
        return built;
      },
      .start = [](const Services& s) { bountyroutes::StartReconciliationWorker(s); },
  };
}

}  // namespace nq::modules
