// Tenant plug-ins: the routes that list the built-ins and manage a tenant's
// own Lua and WebAssembly plug-ins, mounted beside the enrichment routes. The
// services are enrichment's (src/plugin/manage).
#include "api/module/module.h"
#include "api/plugin/plugin_routes.h"
#include "core/services.h"

namespace nq::modules {

Module Plugins() {
  return {
      .name = "plugins",
      .folders = {},
      .depends = {"enrichment"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { pluginsvc::RegisterRoutes(api, s); }}},
  };
}

}  // namespace nq::modules
