// What the graph does with the network indicators that enrichment found for
// a file hash: each becomes (or is found as) an "nbi" node of the tenant with
// exactly that value, linked from the hash by one "leads_to" edge.
#pragma once

#include "core/context.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "enrichment/source.h"

#include <functional>
#include <vector>

namespace nq::graph {

// The enrichment service's linker (enrichment/service.h), filled at start-up.
void LinkNetworkIndicators(const Context& ctx, const data::Client& db, const data::GraphNode& node,
                           const std::vector<enrichment::NetworkIndicator>& indicators, const Uuid& tenant,
                           const Uuid& actor);

// LinkNetworkIndicators over `db`, for the enrichment service's slot.
std::function<void(const Context&, const data::GraphNode&, const std::vector<enrichment::NetworkIndicator>&,
                   const Uuid&, const Uuid&)>
NetworkIndicatorLinkerFor(const data::Client& db);

}  // namespace nq::graph
