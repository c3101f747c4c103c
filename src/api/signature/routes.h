// The graph signature routes under /api/v1/signature: the scoring settings,
// the manual run and its status, a cluster's drift (the fixed paths first, so
// that "config" and "scoring" are never read as an id), computing and ranking
// a selection, the stored signatures with their versions, attachment to
// clusters, and sharing into consortia.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::signature::rest {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::signature::rest
