// The review of changes that wait for a cluster owner: the owners (and the
// tenant's cluster administrators) list them, approve or reject each one.
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq::graph::rest {

// Mounts GET /pending-changes/ and POST /pending-changes/:id/approve/ and
// /reject/ on the /api/v1 group after the authentication guard; the handlers
// check who may review.
void RegisterPendingChangeRoutes(http::Router& api, const Services& s);

}  // namespace nq::graph::rest
