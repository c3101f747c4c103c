// A plan's predicates as predicates of the data layer's statements. The SQL
// text of every test a query can make is written here and in the dialects
// (data/sql/dialect.h); values are always bound arguments, and property path
// segments, checked by the planner, are quoted by sqlpath.h.
#pragma once

#include <string>
#include <vector>

#include "core/uuid.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "nqql/plan.h"

namespace nq::nqql::plan {

// The test of a node row; of an edge row (columns and properties of edges).
data::graphnode::Pred NodeWhere(const Pred& p);
data::graphedge::Pred EdgeWhere(const Pred& p);

data::graphnode::Pred NodeTypeWhere(const TypeTest& t);
data::graphedge::Pred EdgeTypeWhere(const TypeTest& t);

// Live rows of the tenant (for reads by a list of ids).
data::graphnode::Pred OwnLiveNode(const Uuid& tenant);
data::graphedge::Pred OwnLiveEdge(const Uuid& tenant);

// A scan's whole test: live rows of its type, of the tenant or shared into
// its consortium within the TLP levels `tlps`, that pass its conditions.
data::graphnode::Pred ScanWhere(const NodeScan& scan, const Uuid& tenant, const std::vector<std::string>& tlps);

// The edge's from end (`from_end`) or to end is one of the ids.
data::graphedge::Pred EdgeEndIn(bool from_end, std::vector<Uuid> ids);

}  // namespace nq::nqql::plan
