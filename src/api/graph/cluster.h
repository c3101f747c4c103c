// The /cluster group: a tenant's cluster records, and the ownership of its
// cluster graph nodes (read by every member, changed by cluster
// administrators only).
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq::graph::rest {

// Mounts the cluster routes on the /api/v1 group, after the authentication
// guard and before the API-key scope guard.
void RegisterClusterRoutes(http::Router& api, const Services& s);

}  // namespace nq::graph::rest
