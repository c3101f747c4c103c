// The bounty marketplace: the NQX ledger, bounties with their escrow and
// artifacts, submissions and their acceptance, the CI of submitted YARA rules
// and the payment provider's client. Its routes stand among the
// authenticated ones, before the API-key scope guard; an installation that
// forwards its marketplace to an outside service mounts none of them
// (routes/api_routes.cc).
#include "api/bounty/routes.h"
#include "api/module/module.h"
#include "bounty/artifact.h"
#include "bounty/payout.h"
#include "bounty/stripeutil/stripeutil.h"
#include "bounty/yara_ci.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/platform_config.h"

#include <charconv>
#include <memory>

namespace nq::modules {
namespace {

// A test hook's milliseconds, or `fallback` when unset or unreadable.
std::chrono::milliseconds HookMs(const std::string& text, std::chrono::milliseconds fallback) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return fallback;
  return std::chrono::milliseconds(v);
}

std::unique_ptr<yaraci::Runner> MakeRunner(const Services& s) {
  yaraci::Runner::Options o;
  std::string base;
  if (s.options) {
    const auto& h = s.options->test_hooks;
    base = h.yara_ci_base_url;
    o.poll.interval = HookMs(h.yara_ci_tick_ms, o.poll.interval);
    o.poll.limit = HookMs(h.yara_ci_limit_ms, o.poll.limit);
  }
  return std::make_unique<yaraci::Runner>(*s.db, s.http, base, base, std::move(o));
}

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
  std::unique_ptr<yaraci::Runner> ci;
};

}  // namespace

Module Bounty() {
  return {
      .name = "bounty",
      .folders = {"bounty"},
      .depends = {"samples", "insight", "validation"},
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
          built->ci = MakeRunner(s);
          s.yara_ci = built->ci.get();
        }
        return built;
      },
      // The repository settings are read once: an edit takes effect at the next start.
      .start = [](const Services& s) {
        bountyroutes::StartPayoutSettlement(s);
        bountyroutes::StartReconciliationWorker(s);
        if (!s.yara_ci || !s.scheduler) return;
        if (s.platform_config) {
          if (auto rec = s.platform_config(Context::Background()); rec.ok()) {
            s.yara_ci->Configure({(*rec)->YARACiToken, (*rec)->YARACiOwner, (*rec)->YARACiRepo, (*rec)->YARACiBranch});
          }
        }
        if (Error e = s.yara_ci->Start(*s.scheduler)) linelog::Warn("yara ci: {}", e.Message());
      },
  };
}

}  // namespace nq::modules
