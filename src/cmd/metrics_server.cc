#include "api/observability/metrics_routes.h"
#include "cmd/serve_steps.h"

#include "core/linelog.h"

namespace nq::cmd {

// The dedicated /metrics listener: apart from the application's port, so that
// a network exposing only that port never serves metrics publicly. It takes no
// part in the graceful shutdown and ends with the process.
void StartMetricsServer(const ServeOptions& o, const obs::MetricsWriter& metrics) {
  if (!obs::MetricsEnabled(o)) return;
  int64_t port = o.metrics_port;
  if (port < 1) return;
  std::string addr = o.host + ":" + std::to_string(port);
  linelog::Info("[-] metrics: serving /metrics on dedicated port {}", addr);
  http::AppOptions opts;
  opts.io_threads = 1;
  opts.worker_threads = 1;
  static http::App* server = new http::App(opts);  // lives as long as the process
  server->Get("/metrics", obs::MetricsHandler(metrics));
  if (port > 65535) {
    linelog::Error("metrics listener on {} failed: listen tcp4 {}: invalid port", addr, addr);
    return;
  }
  if (Error e = server->Bind(o.host, static_cast<uint16_t>(port))) {
    linelog::Error("metrics listener on {} failed: {}", addr, e.Message());
    return;
  }
  if (Error e = server->Start()) linelog::Error("metrics listener on {} failed: {}", addr, e.Message());
}

}  // namespace nq::cmd
