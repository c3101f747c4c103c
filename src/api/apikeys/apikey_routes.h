// HTTP routes of API keys, the bearer-token exchange and the security log.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::accounts {

// POST /auth/token/ (public, under the sign-in limiter): exchanges a key id and
// secret (OAuth client credentials) for a 15-minute bearer token.
void RegisterTokenExchangeRoute(http::Router& api, const Services& s);
// POST, GET /api-keys/ and DELETE /api-keys/:id/ on the /auth group.
void RegisterAPIKeyRoutes(http::Router& auth_group, const Services& s);
// GET /security-events/: an organisation administrator's view of their tenant.
void RegisterSecurityEventRoutes(http::Router& api, const Services& s);
// GET /security-events/ on the /admin group: every tenant, paged.
void RegisterAdminSecurityEventRoutes(http::Router& admin, const Services& s);

}  // namespace nq::accounts
