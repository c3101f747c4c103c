// Insights: the reports with their query, visibility, node links, facets,
// calendar, fork and bell; the key of the contributors' pseudonymous codes,
// which the platform configuration's salt sets at start-up.
#include "api/insight/routes.h"
#include "api/module/module.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "insight/attribution.h"

#include <memory>

namespace nq::modules {

Module Insight() {
  return {
      .name = "insight",
      .folders = {"insight"},
      .depends = {"graph", "consortium", "accounts", "audit"},
      .routes = {{Zone::kScoped, true,
                  [](http::Router& api, const Services& s) {
                    insight::rest::Register(api, s, s.options ? s.options->broker_url : std::string());
                    insight::rest::RegisterNotificationRoutes(api, s);
                  }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto key = std::make_shared<attribution::Key>();  // the salt is set from the platform configuration
        s.attribution = key.get();
        return key;
      },
  };
}

}  // namespace nq::modules
