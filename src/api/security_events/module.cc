// The security-event log: the tenant's and the administrators' views, and its
// retention.
#include "accounts/security_events/securityevent.h"
#include "api/apikeys/apikey_routes.h"
#include "api/module/module.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"

namespace nq::modules {

// Start-up hands the retention job to the scheduler, and skips it when either the scheduler or the
// database is absent; the routes are mounted regardless.
Module SecurityEvents() {
  return {
      .name = "security_events",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { accounts::RegisterSecurityEventRoutes(api, s); }},
                 {Zone::kPlatformAdmin, true,
                  [](http::Router& admin, const Services& s) { accounts::RegisterAdminSecurityEventRoutes(admin, s); }}},
      .start = [](const Services& s) {
        if (!s.scheduler || !s.db) return;
        // Null stands for no options at all, while a blank setting arrives as an empty string; the
        // pointer borrows from the options.
        const char* days = s.options ? s.options->env.security_event_retention_days.c_str() : nullptr;
        accounts::securityevent::ScheduleRetention(*s.scheduler, *s.db, accounts::securityevent::RetentionDays(days));
      },
  };
}

}  // namespace nq::modules
