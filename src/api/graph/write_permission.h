// Whether the caller of a graph route may write to the graph.
#pragma once

#include "http/app.h"

#include <string>
#include <vector>

namespace nq::data {
class User;
}

namespace nq::graph::rest {

// An API-key request (scopes given): the key holds "graph:write" or "admin".
// Otherwise the user (with its role assignments and tenant loaded): a platform
// or organisation administrator may; a member with "org_read" on the tenant
// may not; a member with "graph" assignments on the tenant may when one of
// them grants "w"; any other member may. No tenant loaded: no.
bool ResolveWritePermission(const data::User& user, const std::vector<std::string>* scopes);

// The guard of the routes that write the tenant's graph: a signed-in caller
// who may not write is refused with 403 "write permission required"; a
// request without a user or tenant goes on to the handler's own refusal.
http::Handler RequireGraphWrite();

}  // namespace nq::graph::rest
