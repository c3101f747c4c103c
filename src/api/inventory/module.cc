// Inventory and vulnerabilities: the imports of systems and software (JSON,
// Nessus files and API, Intune), the NVD and CISA intake, the linking of
// reported CVEs and the matching of the inventory, all run in the request.
#include "api/inventory/inventory_routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "vulns/ingest.h"

#include <memory>

namespace nq::modules {

Module Inventory() {
  // One schema merge at a time per tenant, shared by the vulnerability routes.
  auto gate = std::make_shared<vulnfeed::SchemaGate>();
  return {
      .name = "inventory",
      .folders = {"inventory", "vulns"},
      .depends = {"graph", "catalog", "accounts"},
      .routes = {{Zone::kScoped, true,
                  [gate](http::Router& api, const Services& s) {
                    inventory::RegisterRoutes(api, s, gate.get());
                    inventory::RegisterVulnRoutes(api, s, gate.get());
                  }}},
      .flags = {"entra-url", "graph-url", "nvd-api-url", "nvd-feed-url", "cisa-kev-url"},
  };
}

}  // namespace nq::modules
