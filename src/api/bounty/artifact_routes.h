// POST /bounty/:id/artifact/, GET /bounty/:id/artifact/ and
// GET /bounty/:id/artifact/download/.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::bountyroutes {

void RegisterArtifactRoutes(http::Router& api, const Services& s);

}  // namespace nq::bountyroutes
