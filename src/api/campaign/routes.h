// The campaign routes under /api/v1 (api/campaign/routes.cc).
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::campaign::rest {

void Register(http::Router& api, const Services& s);

}  // namespace nq::campaign::rest
