// In-app notifications.
#include "api/module/module.h"
#include "api/notifications/notification_routes.h"
#include "core/services.h"

namespace nq::modules {

// Describes the notifications module as data: it depends on accounts, and its route callback runs
// in the authenticated zone and delegates to accounts::RegisterNotificationRoutes.
Module Notifications() {
  return {
      .name = "notifications",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) { accounts::RegisterNotificationRoutes(api, s); }}},
  };
}

}  // namespace nq::modules
