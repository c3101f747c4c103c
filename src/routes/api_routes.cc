// The route tree. Registration order decides which guards cover a route (see
// api_routes.h); route groups of subsystems this build does not carry are left
// out, but every guard stands at its place so that what lands later under a
// prefix is covered the same way.
#include "routes/api_routes.h"
#include "routes/skill_hooks.h"

#include "api/proxy/routes.h"

#include "core/events.h"
#include "core/json.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "midware/auth.h"
#include "midware/ratelimit.h"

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

// Mounts the routes `m` declares for zone `z` on `r`.
void MountOf(http::Router& r, const Services& s, const modules::Module& m, modules::Zone z) {
  for (const auto& routes : m.routes) {
    if (routes.zone == z && (s.db || !routes.needs_db)) routes.mount(r, s);
  }
}

bool Declares(const modules::Module& m, modules::Zone z) {
  return std::any_of(m.routes.begin(), m.routes.end(), [z](const auto& r) { return r.zone == z; });
}

void MountZone(http::Router& r, const Services& s, const std::vector<modules::Module>& list, modules::Zone z) {
  for (const auto& m : list) MountOf(r, s, m, z);
}

// The module at whose place the marketplace's paths are mounted.
constexpr std::string_view kMarketplacePlace = "proxy";

// With a central marketplace named at start, the proxy takes /bounty,
// /submission and /billing (behind a scope guard of its own); otherwise the
// bounty module mounts the local groups at its own place.
void MountMarketplace(http::Router& api, const Services& s, const APIRoutesOptions& o) {
  if (!o.marketplace_url.empty()) proxy::RegisterMarketplaceProxy(api, s, o.marketplace_url);
}

}  // namespace

void SetAPIRoutes(http::App& app, const Services& s, const APIRoutesOptions& o,
                  const std::vector<modules::Module>& list) {
  using modules::Zone;
  MountE2EHooks(app, s, o);

  // ---- root: callers that prove themselves by a signature, or need no sign-in ----
  MountZone(app, s, list, Zone::kRoot);

  // ---- /api/v1, public ----
  http::Router api = app.Group("/api/v1");
  MountZone(api, s, list, Zone::kPublic);

  // Sign-in limiter on every password, token and account-recovery path; the
  // API-key token exchange is a sign-in too.
  for (const char* prefix : {"/login", "/auth/google", "/forgot-password", "/reset-password", "/auth/token"}) {
    api.Use(prefix, midware::RateLimitByIP());
  }
  api.Use("/contact", midware::RateLimitContactByIP());
  // Sign-up and invitations are limited per address like sign-in.
  for (const char* prefix : {"/register", "/invite"}) api.Use(prefix, midware::RateLimitByIP());
  MountZone(api, s, list, Zone::kSignIn);

  // ---- /api/v1, authenticated ----
  api.Use(midware::EnforceAuthorization());
  api.Use(midware::InjectAuditContext());
  // The API-key administration group (/auth) stands at the place of the first
  // module that mounts in it, or after the authenticated routes.
  std::optional<http::Router> api_key_admin;
  for (const auto& m : list) {
    // Marketplace or local billing, bounties and submissions: an installation
    // whose platform configuration names an outside marketplace serves none
    // of them here.
    if (m.name == "bounty" && !o.marketplace_url.empty()) continue;
    MountOf(api, s, m, Zone::kAuthenticated);
    if (m.name == kMarketplacePlace) MountMarketplace(api, s, o);
    if (!Declares(m, Zone::kAPIKeyAdmin)) continue;
    if (!api_key_admin) api_key_admin.emplace(api.Group("/auth", midware::EnforceAPIAdmin()));
    MountOf(*api_key_admin, s, m, Zone::kAPIKeyAdmin);
  }
  if (!api_key_admin) api.Group("/auth", midware::EnforceAPIAdmin());

  // ---- /api/v1, scoped: API keys need graph:read or graph:write from here on ----
  api.Use(midware::EnforceScopeForMethod("graph:read", "graph:write"));
  MountZone(api, s, list, Zone::kScoped);

  // ---- organisation administrators: an empty group whose guard refuses API
  // keys on every /admin path before the platform group admits them ----
  http::Router org_admin = api.Group("/admin", midware::EnforceOrgAdmin());
  MountZone(org_admin, s, list, Zone::kOrgAdmin);

  // ---- platform administration: organisation and platform administrators ----
  http::Router admin = api.Group("/admin", midware::EnforceAdmin());
  MountZone(admin, s, list, Zone::kPlatformAdmin);
}

}  // namespace nq::routes
