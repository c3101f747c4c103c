// The enrichment routes under /api/v1/enrichment: the tenant's settings and
// log (organisation administrators), enriching one node now, a node's rows,
// and queueing up to 500 nodes for background runs (any user of the tenant).
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::enrichment {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::enrichment
