// Serve steps that mount handlers: the route tree, then the uploads route and
// the embedded front end, which come last so that they see only what no route
// answered.
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"
#include "cmd/storage.h"
#include "cmd/version.h"

#include "core/events.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/gen/platform_config.h"
#include "midware/ratelimit.h"
#include "platform/platform_config.h"
#include "routes/api_routes.h"
#include "routes/frontend.h"

namespace nq::cmd {

void SetAPIRoutes(http::App& app) {
  routes::APIRoutesOptions o;
  o.broker_url = Str("broker-url");
  o.release_manifest_path = Str("release-manifest-path");
  o.analytics_domain = Str("analytics-domain");
  o.analytics_host = Str("analytics-host");
  o.deployment = Str("deployment");
  o.environment = Str("environment");
  o.public_url = Str("public-url");
  o.version = VersionString();
  Services services;
  services.hub = &events::ProcessHub();
  services.db = StorageClient();
  o.test_mode = Bool("test");
  o.apply_rate_limits = midware::ConfigureRateLimits;
  if (services.db) {
    // Payment keys and the marketplace address are read once; a change takes
    // effect at the next start.
    if (auto cfg = platform::GetOrCreate(Context::Background(), *services.db); cfg.ok()) {
      o.stripe_secret_key = (*cfg)->StripeSecretKey;
      o.stripe_webhook_secret = (*cfg)->StripeWebhookSecret;
      o.stripe_publishable_key = (*cfg)->StripePublishableKey;
      o.marketplace_url = (*cfg)->MarketplaceURL;
    }
  }
  routes::SetAPIRoutes(app, services, o);
}

void ServeUploadsAndFrontend(http::App& app) {
  routes::MountUploads(app, settings::Get().upload_dir);
  routes::MountFrontend(app, embed::FrontendTree());
}

}  // namespace nq::cmd
