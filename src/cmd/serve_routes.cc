// Serve steps that mount handlers: the route tree, then the uploads route and
// the embedded front end, which come last so that they see only what no route
// answered.
#include "cmd/serve_steps.h"

#include "data/gen/platform_config.h"
#include "routes/api_routes.h"
#include "api/frontend/frontend.h"
#include "routes/public_routes.h"
#include "core/linelog.h"
#include "proxy/proxy.h"

namespace nq::cmd {

void SetAPIRoutes(http::App& app, const Services& s, const std::vector<modules::Module>& list) {
  const ServeOptions& opt = *s.options;
  routes::APIRoutesOptions o;
  o.broker_url = opt.broker_url;
  o.deployment = opt.deployment;
  o.environment = opt.environment;
  o.test_mode = opt.test;
  if (s.platform_config) {
    // Payment keys and the marketplace address are read once; a change takes
    // effect at the next start.
    if (auto cfg = s.platform_config(Context::Background()); cfg.ok()) {
      o.stripe_secret_key = (*cfg)->StripeSecretKey;
      o.stripe_webhook_secret = (*cfg)->StripeWebhookSecret;
      o.stripe_publishable_key = (*cfg)->StripePublishableKey;
      o.marketplace_url = (*cfg)->MarketplaceURL;
    }
  }
  // The proxy hands the caller's session and Authorization to this address.
  if (!o.marketplace_url.empty()) {
    if (Error e = proxy::CheckMarketplaceURL(o.marketplace_url, opt.test)) linelog::Fatal("{}", e.Message());
  }
  routes::SetAPIRoutes(app, s, o, list);
  app.AddRouteCheck(routes::RequireAuthentication);
}

void ServeUploadsAndFrontend(http::App& app, const std::string& upload_dir) {
  frontend::MountUploads(app, upload_dir);
  frontend::MountFrontend(app, embed::FrontendTree());
  // Every handler is in place: compile the route table and check it before listening.
  if (Error e = app.Compile()) linelog::Fatal("{}", e.Message());
}

}  // namespace nq::cmd
