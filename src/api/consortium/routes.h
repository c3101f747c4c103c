// The consortium's REST routes under /api/v1, behind the authentication
// guard and ahead of the API-key scope guard of the group: each route carries
// the scope guard itself ("graph:read" for GET, "graph:write" otherwise), and
// the owner and administrator routes their role guard.
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq::consortium {

// Mounts the consortium routes in their fixed order: consortia, leaving,
// invitations, graph schemas and reshare requests. The cluster owners'
// pending-change review follows them in the route tree.
void RegisterRoutes(http::Router& api, const Services& s);

// The watch lists of a consortium (create, list, close) and the matches
// recorded for the caller's tenant (list, dismiss one, dismiss all), each
// route with the scope guard of the group.
void SetBoloRoutes(http::Router& api, const Services& s);

// The consortium's bounties for detection content: post, list, submit a
// detection, list the submissions, approve one.
void SetDetectionRoutes(http::Router& api, const Services& s);

}  // namespace nq::consortium
