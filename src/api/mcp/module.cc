// MCP: outside AI clients reach the skills and the read-only graph query over
// JSON-RPC at POST /mcp, with an API key or a session. Registered before the
// API-key scope guard: the server checks scopes itself.
#include "api/mcp/mcp_routes.h"
#include "api/module/module.h"
#include "core/services.h"

#include <memory>

namespace nq::modules {

Module MCP() {
  auto endpoint = std::make_shared<mcp::Endpoint>();
  return {
      .name = "mcp",
      .folders = {},
      .depends = {"skills"},
      .routes = {{Zone::kAuthenticated, true,
                  [endpoint](http::Router& api, const Services& s) { endpoint->Register(api, s); }}},
      .start = [endpoint](const Services& s) {
        if (s.scheduler) endpoint->Start(*s.scheduler);
      },
  };
}

}  // namespace nq::modules
