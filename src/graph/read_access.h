// Whether a reader may read one node: the rule that the follow routes and the
// cluster followers' notifications apply to a cluster.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "graph/memberships.h"

#include <string_view>

namespace nq::data {
class Client;
class GraphNode;
}  // namespace nq::data

namespace nq::graph {

// Whether a reader of `tenant` with TLP clearance `clearance` may read the
// node: its own tenant's, or shared into a consortium in which the tenant is
// an active member (by `members`) at a level the clearance admits. `node`
// needs its org and consortium edges loaded.
Result<bool> CanReadNode(const Context& ctx, const data::Client& db, const Memberships& members,
                         const data::GraphNode& node, const Uuid& tenant, std::string_view clearance);

}  // namespace nq::graph
