// The platform administrator's user, overview, feedback triage and
// organisation routes, ahead of the other administration routes (community
// schemas, configuration, security events, log level).
#include "api/admin/routes.h"
#include "api/feedback/routes.h"
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

Module Admin() {
  return {
      .name = "admin",
      .folders = {},
      .depends = {"dashboard", "accounts", "feedback"},
      .routes = {{Zone::kPlatformAdmin, true,
                  [](http::Router& admin, const Services& s) {
                    admin::RegisterUserRoutes(admin, s);
                    admin::RegisterOverviewRoutes(admin, s);
                    feedback::RegisterTriageRoutes(admin, s);
                    admin::RegisterOrganizationRoutes(admin, s);
                  }}},
  };
}

}  // namespace nq::modules
