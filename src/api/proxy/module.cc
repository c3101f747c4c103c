// The first-party proxies: the analytics script and events at the root, and
// (mounted by the route tree at the marketplace's place when the platform
// names a central marketplace) the marketplace proxy.
#include "api/module/module.h"
#include "api/proxy/routes.h"
#include "core/services.h"

namespace nq::modules {

Module Proxy() {
  return {
      .name = "proxy",
      .folders = {"proxy"},
      .depends = {},
      .routes = {{Zone::kRoot, false, [](http::Router& root, const Services& s) { proxy::RegisterAnalyticsProxy(root, s); }}},
  };
}

}  // namespace nq::modules
