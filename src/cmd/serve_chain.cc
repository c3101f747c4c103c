// The error sink, the loggers and their levels, and the middleware chain.
#include "api/observability/metrics_routes.h"
#include "obs/request_middleware.h"
#include "cmd/serve_steps.h"

#include "core/cookies.h"
#include "core/errorlog.h"
#include "core/linelog.h"
#include "core/logger.h"
#include "core/settings.h"
#include "http/filters.h"

#include <cstdlib>

namespace nq::cmd {

void SetLogLevel(http::App& app, const ServeOptions& opt) {
  if (Error e = errorlog::Init(opt.error_log, 256)) {
    linelog::Bare("[Warn] error log file unavailable: " + e.Message());
  }
  (void)logger::Init(logger::Options{opt.test, opt.env.log_level, nullptr});  // never fails
  if (!opt.test && opt.env.log_level.empty()) {
    bool warn_only = !opt.verbose && opt.deployment == "local";
    logger::SetLevel(warn_only ? logger::Level::kWarn : logger::Level::kInfo);
    linelog::SetLevel(warn_only ? linelog::Level::kWarn : linelog::Level::kInfo);
  }
  app.Use(obs::RequestID());
  app.Use(obs::RequestStats(obs::MetricsEnabled(opt)));
  app.Use(obs::AccessLog());
}

void SetMiddleware(http::App& app, const ServeOptions& opt, const obs::MetricsWriter& metrics) {
  http::ChainOptions o;
  o.test_mode = opt.test;
  o.deployment = opt.deployment;
  o.port = static_cast<int>(opt.port);
  o.csrf_cookie = cookies::CSRF();
  // Derived from the token-signing secret, so tokens last as long as it does
  // (a configured secret survives restarts; a generated one does not).
  o.csrf_key = http::CsrfKey(settings::Get().jwt_secret);
  o.on_panic = [](std::string_view message, const http::PanicReport& r) {
    logger::L().Error(message, {logger::String("panic", r.panic), logger::String("path", r.path),
                                logger::String("method", r.method), logger::String("ip", r.ip)});
  };
  bool app_metrics = obs::MetricsEnabled(opt) && opt.metrics_port < 1;
  bool monitor = opt.test;
  o.after_health = [app_metrics, monitor, metrics](http::App& a) {
    if (app_metrics) a.Get("/metrics", obs::LoopbackOnly(obs::MetricsHandler(metrics)));
    if (monitor) a.Get("/metrics", obs::MonitorHandler());
  };
  http::InstallMiddleware(app, o);
}

}  // namespace nq::cmd
