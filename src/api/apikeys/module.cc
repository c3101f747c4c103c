// API keys, administered under /auth by their administrators.
#include "api/apikeys/apikey_routes.h"
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

Module APIKeys() {
  return {
      .name = "apikeys",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kAPIKeyAdmin, true,
                  [](http::Router& auth, const Services& s) { accounts::RegisterAPIKeyRoutes(auth, s); }}},
  };
}

}  // namespace nq::modules
