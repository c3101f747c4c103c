// The first-party proxies: the analytics script and event paths on the
// application root (only when --analytics-domain and --analytics-host are
// both set) and the marketplace proxy, which takes /bounty, /submission and
// /billing under /api/v1 when the platform names a central marketplace.
#pragma once

#include <string>

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::proxy {

// GET /js/* and POST /api/event to the analytics host.
void RegisterAnalyticsProxy(http::Router& root, const Services& s);

// Every method on the three prefixes, behind the scope guard, to
// `marketplace_url` (checked at start with CheckMarketplaceURL).
void RegisterMarketplaceProxy(http::Router& api, const Services& s, const std::string& marketplace_url);

}  // namespace nq::proxy
