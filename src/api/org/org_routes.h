// HTTP routes of the organisation: the record, its members, its publishing
// and cluster settings and its logo (all under /org), and the user groups
// under /org/cluster-admin.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::accounts {

// The 14 /org routes, in their order. Member changes are checked by the
// membership service; only the cluster-mode change stands behind a guard of
// its own, `cluster_admin` (the route tree's cluster-admin guard).
void RegisterOrgRoutes(http::Router& api, const Services& s, http::Handler cluster_admin);
// The user groups: two reads, then the writes behind `org_admin` (the route
// tree's organisation-admin guard) on /org/cluster-admin.
void RegisterUserGroupRoutes(http::Router& api, const Services& s, http::Handler org_admin);

}  // namespace nq::accounts
