// The marketplace's routes under /api/v1: bounties with their artifacts, and
// submissions. Mounted among the authenticated routes, before the API-key
// scope guard, and only while no outside marketplace takes their paths.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::bountyroutes {

void RegisterBountyRoutes(http::Router& api, const Services& s);
void RegisterSubmissionRoutes(http::Router& api, const Services& s);
// POST and GET /bounty/:id/artifact/ and GET /bounty/:id/artifact/download/,
// registered by RegisterBountyRoutes after its own.
void RegisterArtifactRoutes(http::Router& api, const Services& s);

}  // namespace nq::bountyroutes
