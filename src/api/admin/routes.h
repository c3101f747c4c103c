// The platform administrator's routes under /api/v1/admin, mounted behind
// the organisation- and platform-administrator guards: user accounts (with
// recovery and the anonymising delete), the installation's overview, and the
// organisations with their publishing switch.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::admin {

void RegisterUserRoutes(http::Router& admin, const Services& s);
void RegisterOverviewRoutes(http::Router& admin, const Services& s);
void RegisterOrganizationRoutes(http::Router& admin, const Services& s);

}  // namespace nq::admin
