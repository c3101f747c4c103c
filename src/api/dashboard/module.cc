// The tenant dashboard: its two routes and the per-tenant overview cache.
#include "api/dashboard/routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "dashboard/cache.h"
#include "dashboard/overview.h"

#include <memory>

namespace nq::modules {

Module Dashboard() {
  return {
      .name = "dashboard",
      .folders = {"dashboard"},
      .depends = {"consortium"},
      .routes = {{Zone::kAuthenticated, true, [](http::Router& api, const Services& s) { dashboard::RegisterRoutes(api, s); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        // The pointer is copied out, so the cache's callback depends on the database client alone
        // and not on Services; the client must outlive the cache.
        const data::Client* db = s.db;
        auto cache = std::make_shared<dashboard::Cache>(
            dashboard::kOverviewTTLNs, [db](const Context& ctx, const Uuid& tenant, const std::vector<Uuid>& consortia) {
              return dashboard::Compute(ctx, *db, tenant, consortia);
            });
        // Services gets a plain pointer for the routes; ownership is in the returned shared
        // pointer, which must be held for as long as requests use the cache.
        s.dashboard_cache = cache.get();
        return cache;
      },
  };
}

}  // namespace nq::modules
