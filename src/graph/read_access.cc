#include "graph/read_access.h"

#include "data/client.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "graph/tlp.h"

namespace nq::graph {

Result<bool> CanReadNode(const Context& ctx, const data::Client& db, const Memberships& members,
                         const data::GraphNode& node, const Uuid& tenant, std::string_view clearance) {
  if (tenant.IsNil()) return false;
  if (node.Edges.Org && node.Edges.Org->ID == tenant) return true;
  if (!node.Edges.Consortium || !TLPAdmits(clearance, node.TLP)) return false;
  // Shared into a consortium: the reader's tenant must hold an active
  // membership there.
  return members.IsActiveMember(ctx, db, node.Edges.Consortium->ID, tenant);
}

}  // namespace nq::graph
