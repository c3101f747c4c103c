// The routes this build serves under /api/v1: the version, and the
// administrator's log-level routes behind a guard that admits nobody until
// authentication and the platform-administrator guard exist.
#include "cmd/obs/loglevel_routes.h"
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"
#include "cmd/version.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace nq::cmd {
namespace {

// A slow answer for the end-to-end tests of graceful shutdown; mounted only
// under --test with NQDB_E2E_SLOW_ROUTE=1.
void MountE2ESlowRoute(http::App& app) {
  const char* on = std::getenv("NQDB_E2E_SLOW_ROUTE");
  if (!Bool("test") || !on || std::string_view(on) != "1") return;
  app.Get("/__e2e/slow", [](http::Ctx& c) -> Error {
    long ms = std::strtol(c.Query("ms", "1000").c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0L, 30000L)));
    return c.SendString("slow done");
  });
}

}  // namespace

void SetAPIRoutes(http::App& app) {
  MountE2ESlowRoute(app);
  auto api = app.Group("/api/v1");
  api.Get("/version", [](http::Ctx& c) -> Error { return c.JSON(nlohmann::json{{"version", VersionString()}}); });

  auto admin = api.Group("/admin", [](http::Ctx& c) -> Error { return c.JSONError(401, "not authenticated"); });
  obs::SetLogLevelRoutes(admin);
}

}  // namespace nq::cmd
