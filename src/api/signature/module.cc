// Graph signatures: fingerprints of clusters and selections, their ranking,
// versions and sharing, the tenants' scoring settings and status, cluster
// drift, and the scoring worker that rescores changed clusters.
#include "api/module/module.h"
#include "api/signature/routes.h"
#include "core/services.h"
#include "signature/worker.h"

#include <memory>

namespace nq::modules {

Module Signature() {
  return {
      .name = "signature",
      .folders = {"signature"},
      .depends = {"graph", "nqql", "consortium", "accounts"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { signature::rest::RegisterRoutes(api, s); }}},
      .start = [](const Services& s) { signature::StartScoringWorker(s); },
  };
}

}  // namespace nq::modules
