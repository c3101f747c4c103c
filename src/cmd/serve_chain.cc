// The error sink, the loggers and their levels, and the middleware chain.
#include "cmd/obs/metrics_routes.h"
#include "cmd/obs/request_middleware.h"
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"

#include "core/cookies.h"
#include "core/errorlog.h"
#include "core/linelog.h"
#include "core/logger.h"
#include "http/filters.h"

#include <cstdio>
#include <cstdlib>

namespace nq::cmd {

void SetLogLevel(http::App& app) {
  if (Error e = errorlog::Init(Str("error-log"), 256)) {
    std::fprintf(stderr, "[Warn] error log file unavailable: %s\n", e.Message().c_str());
  }
  logger::Init(Bool("test"));
  const char* env = std::getenv("LOG_LEVEL");
  if (!Bool("test") && (!env || !*env)) {
    bool warn_only = !Bool("verbose") && Str("deployment") == "local";
    logger::SetLevel(warn_only ? logger::Level::kWarn : logger::Level::kInfo);
    linelog::SetLevel(warn_only ? linelog::Level::kWarn : linelog::Level::kInfo);
  }
  app.Use(obs::RequestID());
  app.Use(obs::RequestStats(obs::MetricsEnabled()));
  app.Use(obs::AccessLog());
}

void SetMiddleware(http::App& app) {
  http::ChainOptions o;
  o.test_mode = Bool("test");
  o.deployment = Str("deployment");
  o.port = static_cast<int>(Int("port"));
  o.csrf_cookie = cookies::CSRF();
  o.on_panic = [](std::string_view message, const http::PanicReport& r) {
    logger::L().Error(message, {logger::String("panic", r.panic), logger::String("path", r.path),
                                logger::String("method", r.method), logger::String("ip", r.ip)});
  };
  bool app_metrics = obs::MetricsEnabled() && Int("metrics-port") < 1;
  bool monitor = Bool("test");
  o.after_health = [app_metrics, monitor](http::App& a) {
    if (app_metrics) a.Get("/metrics", obs::LoopbackOnly(obs::MetricsHandler()));
    if (monitor) a.Get("/metrics", obs::MonitorHandler());
  };
  http::InstallMiddleware(app, o);
}

}  // namespace nq::cmd
