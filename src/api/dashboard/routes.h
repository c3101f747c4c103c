// The tenant dashboard's routes: GET /dashboard/ (the cached overview with the
// caller's own detection counts) and GET /dashboard/indicator-breakdown/.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::dashboard {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::dashboard
