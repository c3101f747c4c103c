// The /api/v1 routes anyone may call, and the start-up check that every other
// route under /api/v1 stands behind the authentication guard.
#pragma once

#include "http/app.h"

#include <string_view>
#include <utility>
#include <vector>

namespace nq::routes {

// Method and pattern (no trailing slash) of each public route under /api/v1.
const std::vector<std::pair<std::string_view, std::string_view>>& PublicAPIRoutes();

// Fails, naming each route, when a route under /api/v1 that is not public can
// be reached without the authentication guard in front of it.
Error RequireAuthentication(const std::vector<http::RouteInfo>& routes);

}  // namespace nq::routes
