// Error reports: the error service's signed webhook and the browser error
// tunnel, at the root.
#include "api/error_reports/sentry.h"
#include "api/error_reports/sentry_webhook.h"
#include "api/module/module.h"
#include "core/linelog.h"
#include "core/services.h"

namespace nq::modules {

Module ErrorReports() {
  return {
      .name = "error_reports",
      .folders = {},
      .depends = {"platform"},
      .routes = {{Zone::kRoot, false,
                  [](http::Router& root, const Services& s) {
                    // POST /billing/webhook: the payment subsystem is not part of this build.
                    sentry::RegisterSentryWebhook(root, s);
                    // The browser error tunnel, when the record names a project.
                    if (Error e = sentry::RegisterSentryTunnel(root, s)) {
                      linelog::BareStdout("[!] sentryproxy: refusing to mount /api/sentry: " + e.Message());
                    }
                  }}},
  };
}

}  // namespace nq::modules
