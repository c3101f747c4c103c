// Enrichment: the sources (built-in scripts and the tenants' plug-ins), their
// throttle and the pool of background runs, and the routes for settings, the
// log and enriching nodes now or in bulk.
#include "api/enrichment/enrichment_routes.h"
#include "api/module/module.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "enrichment/options.h"
#include "enrichment/service.h"

#include <memory>

namespace nq::modules {

Module Enrichment() {
  return {
      .name = "enrichment",
      .folders = {"enrichment", "plugin"},
      .depends = {},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { enrichment::RegisterRoutes(api, s); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.db || !s.options) return nullptr;
        const net::AddressPolicy none;
        auto service = std::make_shared<enrichment::Service>(
            *s.db, enrichment::OptionsFor(*s.options, s.outbound_policy ? *s.outbound_policy : none));
        s.enrichment = service.get();
        return service;
      },
      .start = [](const Services& s) {
        if (s.enrichment && s.scheduler) s.enrichment->Start(*s.scheduler);
      },
  };
}

}  // namespace nq::modules
