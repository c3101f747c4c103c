// The tenant plug-in routes under /api/v1/plugins: the built-ins, and the
// tenant's own plug-ins listed, created, changed, deleted and tested, for
// callers whose capabilities let them manage plug-ins.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::pluginsvc {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::pluginsvc
