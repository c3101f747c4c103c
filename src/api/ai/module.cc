// AI access: skill runs for the tenant's members (dispatch, follow, cancel,
// confirm) with statistics for its administrators, the tenant's provider
// settings and skill catalog under the organisation administrators' /tenant
// group, and the ATT&CK classification of text.
#include "api/ai/ai_routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "midware/auth.h"

#include <memory>

namespace nq::modules {

Module AI() {
  auto slots = std::make_shared<ai::StreamSlots>();
  return {
      .name = "ai",
      .folders = {},
      .depends = {"skills"},
      .routes = {{Zone::kScoped, true,
                  [slots](http::Router& api, const Services& s) {
                    if (!s.skills) return;
                    ai::RegisterClassifyRoutes(api, s);
                    ai::RegisterRunRoutes(api, s, slots.get(), midware::EnforceOrgAdmin());
                    http::Router tenant = api.Group("/tenant", midware::EnforceOrgAdmin());
                    ai::RegisterTenantRoutes(tenant, s);
                  }}},
  };
}

}  // namespace nq::modules
