// The community schema catalog: its administrators' routes and the syncer
// that fetches the catalog from the broker.
#include "api/catalog/admin_routes.h"
#include "api/module/module.h"
#include "catalog/syncer.h"
#include "core/services.h"

namespace nq::modules {

Module Catalog() {
  return {
      .name = "catalog",
      .folders = {"catalog"},
      .depends = {"identity", "graph"},
      .routes = {{Zone::kPlatformAdmin, true,
                  [](http::Router& admin, const Services& s) { community::RegisterAdminRoutes(admin, s); }}},
      .start = [](const Services& s) { schemacatalog::StartSchemaCatalogSyncer(s); },
  };
}

}  // namespace nq::modules
