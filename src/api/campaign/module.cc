// Campaigns: their routes, after the insight routes among the scoped ones.
#include "api/campaign/routes.h"
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

Module Campaign() {
  return {
      .name = "campaign",
      .folders = {"campaign"},
      .depends = {"insight", "audit"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { campaign::rest::Register(api, s); }}},
  };
}

}  // namespace nq::modules
