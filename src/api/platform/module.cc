// The platform configuration record: the public information drawn from it
// and its administration.
#include "api/module/module.h"
#include "api/platform/platform_config_routes.h"
#include "api/public/public_info.h"
#include "core/services.h"

namespace nq::modules {

Module Platform() {
  return {
      .name = "platform",
      .folders = {"platform"},
      .depends = {},
      .routes = {{Zone::kPublic, false, [](http::Router& api, const Services& s) { platform::RegisterPublicInfo(api, s); }},
                 {Zone::kPlatformAdmin, true,
                  [](http::Router& admin, const Services& s) { platform::RegisterPlatformConfigRoutes(admin, s); }}},
  };
}

}  // namespace nq::modules
