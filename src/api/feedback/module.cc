// Users' feedback: their own reports (after the notification routes), the
// forward of each report to the broker in the local deployment, and the
// inbox poller that collects other installations' reports. The platform
// administrator's triage routes are mounted by the Admin module, in the order
// of the administration routes.
#include "api/feedback/routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "feedback/inbox.h"

namespace nq::modules {

Module Feedback() {
  return {
      .name = "feedback",
      .folders = {"feedback"},
      .depends = {"identity"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) { feedback::RegisterOwnRoutes(api, s); }}},
      .start = [](const Services& s) { feedback::StartFeedbackPoller(s); },
  };
}

}  // namespace nq::modules
