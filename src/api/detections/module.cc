// Detections: the SIEM import with its connectors, the rule feed and counts,
// and the organisation watch queries (with their rule checks and indicator
// extraction, whose routes are the graph's).
#include "api/detections/routes.h"
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

Module Detections() {
  return {
      .name = "detections",
      .folders = {"detections"},
      .depends = {"graph", "nqql", "automation", "feeds", "consortium", "watchlist", "insight", "accounts"},
      .routes = {{Zone::kScoped, true,
                  [](http::Router& api, const Services& s) { detection::rest::RegisterRoutes(api, s); }}},
  };
}

}  // namespace nq::modules
