// Serve steps of error reporting: the per-request reporter middleware (inert
// until the client is configured from the platform configuration record) and
// the flush and close at shutdown.
#include "cmd/serve_steps.h"

#include "core/sentry.h"
#include "api/error_reports/sentry.h"

namespace nq::cmd {

void InstallErrorReporting(http::App& app) { app.Use(sentry::SentryReporter()); }

void FlushErrorReports(std::chrono::milliseconds within) { sentry::Flush(within); }

void CloseErrorReports() { sentry::Close(); }

}  // namespace nq::cmd
