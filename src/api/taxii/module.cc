// The TAXII 2.1 server: each tenant's detection rules and indicators served
// to TAXII clients, and the intake of posted STIX objects.
#include "api/module/module.h"
#include "api/taxii/taxii_routes.h"
#include "core/services.h"

namespace nq::modules {

Module Taxii() {
  return {
      .name = "taxii",
      .folders = {"taxii"},
      .depends = {"graph"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { taxii::RegisterRoutes(api, s); }}},
  };
}

}  // namespace nq::modules
