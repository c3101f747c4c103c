// The feedback routes: a user's own reports (POST /feedback/, GET
// /feedback/mine, GET /feedback/recent-errors/, among the authenticated
// routes) and the platform administrator's triage (/feedback/... on the
// platform administrators' /admin group).
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::feedback {

void RegisterOwnRoutes(http::Router& api, const Services& s);
void RegisterTriageRoutes(http::Router& admin, const Services& s);

}  // namespace nq::feedback
