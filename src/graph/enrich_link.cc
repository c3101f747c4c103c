/*
 * Finds or creates a tenant's "nbi" node for each network indicator and links it from the enriched
 * node by a "leads_to" edge. Indicators are handled one after another; a failure is logged and
 * costs only that indicator. Both lookups come before their writes, so a repeated run finds what
 * the earlier one stored.
 */
#include "graph/enrich_link.h"

#include "core/kvlog.h"
#include "data/errors.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

namespace nq::graph {

void LinkNetworkIndicators(const Context& ctx, const data::Client& db, const data::GraphNode& node,
                           const std::vector<enrichment::NetworkIndicator>& indicators, const Uuid& tenant,
                           const Uuid& actor) {
  if (node.TypeName != "hbi" && node.TypeName != "nbi") return;
  for (const auto& ind : indicators) {
    if (ind.value.empty()) continue;
    auto nbi = FindNodeByValue(ctx, db, tenant, "nbi", ind.value);
    // Only a not-found leads to a create. Any other read error goes to the warning below, since
    // creating then could store the value twice.
    if (!nbi.ok() && data::IsNotFound(nbi.error())) {
      nlohmann::json props{{"value", ind.value}};
      if (!ind.kind.empty()) props["indicator_type"] = ind.kind;
      NewNode nn;
      nn.type_name = "nbi";
      // The new node takes the level of the node it was derived from.
      nn.tlp = node.TLP;
      nn.properties = std::move(props);
      nn.actor = actor;
      nn.tenant = tenant;
      nn.source_system = "manual";
      nbi = CreateNode(ctx, db, nn);
    }
    if (!nbi.ok()) {
      kvlog::Warn("enrich-link: nbi find/create failed",
                  {{"tenant", tenant.String()}, {"value", ind.value}, {"error", nbi.error().Message()}});
      continue;
    }
    const Uuid to = nbi.value()->ID;
    // An "nbi" node can list its own value, which must not link to itself.
    if (to == node.ID || LeadsToExists(ctx, db, tenant, node.ID, to)) continue;
    NewEdge e;
    e.actor = actor;
    e.tenant = tenant;
    e.from = node.ID;
    e.to = to;
    e.type_name = "leads_to";
    e.confidence = "high";
    e.source_type = "system";
    if (auto made = CreateEdge(ctx, db, e); !made.ok()) {
      kvlog::Warn("enrich-link: leads_to edge failed", {{"tenant", tenant.String()}, {"from", node.ID.String()},
                                                        {"to", to.String()}, {"error", made.error().Message()}});
    }
  }
}

std::function<void(const Context&, const data::GraphNode&, const std::vector<enrichment::NetworkIndicator>&,
                   const Uuid&, const Uuid&)>
NetworkIndicatorLinkerFor(const data::Client& db) {
  // Keeps a reference to the client, which must outlive the returned function.
  return [&db](const Context& ctx, const data::GraphNode& node, const std::vector<enrichment::NetworkIndicator>& ind,
               const Uuid& tenant, const Uuid& actor) { LinkNetworkIndicators(ctx, db, node, ind, tenant, actor); };
}

}  // namespace nq::graph
