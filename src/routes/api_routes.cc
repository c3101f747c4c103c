// The route tree. Registration order decides which guards cover a route (see
// api_routes.h); route groups of subsystems this build does not carry are left
// out, but every guard stands at its place so that what lands later under a
// prefix is covered the same way.
#include "routes/api_routes.h"
#include "routes/skill_hooks.h"

#include "api/catalog/admin_routes.h"
#include "api/apikeys/apikey_routes.h"
#include "api/contact/contact_route.h"
#include "accounts/email/sender.h"
#include "api/notifications/notification_routes.h"
#include "api/profile/profile_routes.h"
#include "api/mfa/second_factor_routes.h"
#include "api/org/invitations.h"
#include "api/org/org_routes.h"
#include "api/signin/passwordreset.h"
#include "accounts/security_events/securityevent.h"
#include "midware/user_event.h"
#include "api/signin/session_routes.h"
#include "api/observability/loglevel_routes.h"
#include "api/consortium/routes.h"
#include "core/events.h"
#include "core/json.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "core/linelog.h"
#include "api/identity/identity_routes.h"
#include "api/ledger/ledger_routes.h"
#include "api/tlpwhite/tlpwhite_routes.h"
#include "bounty/stripeutil/stripeutil.h"
#include "data/client.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "api/graph/cluster.h"
#include "api/graph/handlers.h"
#include "api/graph/pending_changes.h"
#include "midware/auth.h"
#include "midware/ratelimit.h"
#include "api/platform/platform_config_routes.h"
#include "platform/platform_config.h"
#include "api/events/events.h"
#include "api/public/public_info.h"
#include "midware/request_locals.h"
#include "api/error_reports/sentry.h"
#include "api/error_reports/sentry_webhook.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace nq::routes {
namespace {

bool E2EHookEnabled(const APIRoutesOptions& o, const std::string& hook) { return o.test_mode && hook == "1"; }

// Helpers for the end-to-end tests and the event benchmark, mounted only under
// --test with their test hook set (NQDB_E2E_SLOW_ROUTE, NQDB_E2E_EVENTS): a
// slow answer (graceful shutdown) and publishing an event to a tenant's streams.
void MountE2EHooks(http::App& app, const Services& s, const APIRoutesOptions& o) {
  const TestHooks none;
  const TestHooks& hooks = s.options ? s.options->test_hooks : none;
  if (E2EHookEnabled(o, hooks.slow_route)) {
    app.Get("/__e2e/slow", [](http::Ctx& c) -> Error {
      long ms = std::strtol(c.Query("ms", "1000").c_str(), nullptr, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0L, 30000L)));
      return c.SendString("slow done");
    });
  }
  if (E2EHookEnabled(o, hooks.events) && s.hub) {
    // POST /__e2e/events?tenant=<id>&type=<name>, body: the data object (or empty).
    events::Hub* hub = s.hub;
    app.Post("/__e2e/events", [hub](http::Ctx& c) -> Error {
      auto tenant = Uuid::Parse(c.Query("tenant"));
      if (!tenant.ok()) return http::Fail(400, "tenant: " + tenant.error().Message());
      nlohmann::json data;
      if (!c.Body().empty()) {
        data = ParseJsonLimited(c.Body(), false);
        if (data.is_discarded() || !data.is_object()) return http::Fail(400, "body must be a JSON object");
      }
      hub->Publish(c.Query("type", "e2e"), std::move(data), *tenant);
      return c.JSON(nlohmann::json{{"subscribers", hub->Subscribers(*tenant)}});
    });
  }
  if (E2EHookEnabled(o, hooks.skills)) MountSkillRunHooks(app, s);
}

// The administrator's log-level change, recorded as an administrative action.
void RecordLevelChange(http::Ctx& c, const std::string& from, const std::string& to) {
  auto in = accounts::securityevent::InputFromCtx(c);
  in.EventType = "admin_action";
  in.Severity = "info";
  in.Outcome = "success";
  if (const auto* user = c.Locals(accounts::kUserLocal); user && *user) {
    in.ActorEmail = (*user)->Email;
    in.ActorID = (*user)->ID;
    if ((*user)->Edges.Tenant) in.TenantID = (*user)->Edges.Tenant->ID;
  }
  in.Details = std::map<std::string, std::string>{
      {"action", "log_level_change"}, {"from_level", from}, {"to_level", to}};
  accounts::securityevent::Record(c, std::move(in));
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

// The contact form's mail sender: a client over the Resend key the platform
// configuration holds at each submission; none while it holds none.
accounts::SenderResolver ContactSender(const Services& s) {
  if (!s.http || !s.platform_config) return nullptr;
  const std::string given = s.options ? s.options->test_hooks.resend_base_url : std::string();
  auto mailer = std::make_shared<email::Mailer>(*s.http, email::ResendBaseURL(given),
                                                email::ResendKeyFromRecord(s.platform_config));
  return [mailer](const Context& ctx) { return mailer->Resolve(ctx); };
}

}  // namespace

void SetAPIRoutes(http::App& app, const Services& s, const APIRoutesOptions& o) {
  MountE2EHooks(app, s, o);
  std::optional<data::Client> db;
  if (s.db) db = *s.db;

  // ---- root: callers that prove themselves by a signature, or need no sign-in ----
  // POST /billing/webhook: the payment subsystem is not part of this build.
  RegisterSentryWebhook(app, s);
  // The browser error tunnel, when the record names a project.
  if (Error e = RegisterSentryTunnel(app, s)) {
    linelog::BareStdout("[!] sentryproxy: refusing to mount /api/sentry: " + e.Message());
  }

  // ---- /api/v1, public ----
  http::Router api = app.Group("/api/v1");
  RegisterPublicInfo(api, s);

  // Sign-in limiter on every password, token and account-recovery path; the
  // API-key token exchange is a sign-in too.
  for (const char* prefix : {"/login", "/auth/google", "/forgot-password", "/reset-password", "/auth/token"}) {
    api.Use(prefix, midware::RateLimitByIP());
  }
  api.Use("/contact", midware::RateLimitContactByIP());
  // Sign-up and invitations are limited per address like sign-in.
  for (const char* prefix : {"/register", "/invite"}) api.Use(prefix, midware::RateLimitByIP());

  // Public account routes.
  accounts::RegisterContactRoute(api, ContactSender(s));
  if (db) {
    accounts::RegisterSignInRoutes(api, s);
    accounts::RegisterWebAuthnSignInRoutes(api, s);
    accounts::RegisterGoogleSignInRoutes(api, s);
    accounts::RegisterTokenExchangeRoute(api, s);
    accounts::passwordreset::RegisterRoutes(api, s);
    accounts::RegisterSignUpRoutes(api, s);
  }

  // ---- /api/v1, authenticated ----
  api.Use(midware::EnforceAuthorization());
  api.Use(midware::InjectAuditContext());

  if (db) {
    accounts::RegisterLogoutRoute(api, s);
    accounts::RegisterProfileRoutes(api, s, MakeStripeClient(s));
    accounts::RegisterNotificationRoutes(api, s);
    accounts::RegisterMFASetupRoutes(api, s);
  }

  // Marketplace or local billing, bounties and submissions; the tenant dashboard:
  // not part of this build.

  // API-key administration.
  http::Router auth = api.Group("/auth", midware::EnforceAPIAdmin());
  if (db) accounts::RegisterAPIKeyRoutes(auth, s);

  RegisterEvents(api, s);

  // The trigger wakes the relay poller's scheduler task: one poll at a time,
  // and a trigger during a poll only asks for one more.
  api.Post("/relay/sync/", [trigger = o.relay_poll](http::Ctx& c) -> Error {
    if (trigger) trigger();
    return c.JSON(202, nlohmann::json{{"status", "sync triggered"}});
  });

  // Cluster records and the ownership of cluster nodes.
  if (db) graph::rest::RegisterClusterRoutes(api, s);
  // Consortia, their invitations, graph schemas and reshare requests, each
  // route with the scope guard of its own; then the review of changes queued
  // for cluster owners, whose handlers check who may review.
  if (db) consortium::RegisterRoutes(api, s);
  if (db) graph::rest::RegisterPendingChangeRoutes(api, s);

  // Running queries, under the per-tenant query limiter.
  if (db) graph::rest::RegisterQueryRoutes(api, s);

  // The TLP:WHITE feed's status, manual passes and switch.
  tlpwhite::RegisterRoutes(api, s, midware::EnforceOrgAdmin());

  // ---- /api/v1, scoped: API keys need graph:read or graph:write from here on ----
  api.Use(midware::EnforceScopeForMethod("graph:read", "graph:write"));

  // The organisation's invitations, the knowledge graph, the organisation and
  // its user groups, the tenant's security log; the installation's identity
  // group closes the scoped zone.
  if (db) {
    accounts::RegisterInviteRoute(api, s);
    graph::rest::Register(api, s);
    accounts::RegisterOrgRoutes(api, s, midware::EnforceClusterAdmin());
    accounts::RegisterUserGroupRoutes(api, s, midware::EnforceOrgAdmin());
    accounts::RegisterSecurityEventRoutes(api, s);
  }
  // The installation's identity and its broker registration.
  identity::RegisterRoutes(api, s, midware::EnforceOrgAdmin());
  // The ledger review, its proof checks and the consortium ledger export.
  ledger::RegisterRoutes(api, s, midware::EnforceOrgAdmin());

  // ---- payout reconciliation: organisation administrators ----
  api.Group("/admin", midware::EnforceOrgAdmin());

  // ---- platform administration: organisation and platform administrators ----
  http::Router admin = api.Group("/admin", midware::EnforceAdmin());
  if (db) {
    community::RegisterAdminRoutes(admin, s);
    platform::RegisterPlatformConfigRoutes(admin, s);
    accounts::RegisterAdminSecurityEventRoutes(admin, s);
  }
  obs::SetLogLevelRoutes(admin, RecordLevelChange);
}

}  // namespace nq::routes
