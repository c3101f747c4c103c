// Edges: the validated and the raw create, the visible list and read, the
// tenant's delete, and the lookup of a node by its "value" property.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/visibility.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// "entity does not belong to the expected tenant"
const Error& ErrNotInTenant();

using ClusterFollowerNotifier = void (*)(const Context&, const data::Client&, std::string_view kind,
                                        const std::string& label, const Uuid& cluster, const Uuid& actor,
                                        const Uuid& subject);

struct NewEdge {
  Uuid actor;
  Uuid tenant;
  std::optional<Uuid> schema_version;
  Uuid from;
  Uuid to;
  std::string type_name;
  std::string confidence;   // confirmed, high, moderate, low or empty
  std::string source_type;  // human, system or empty
  nlohmann::json properties;
  // Tells a cluster's followers of activity on it (kind, label, cluster,
  // actor, subject); a "forms" edge into a cluster calls it. None: no one is told.
  ClusterFollowerNotifier notify_followers = nullptr;
};
Result<std::shared_ptr<data::GraphEdge>> CreateEdge(const Context& ctx, const data::Client& db, const NewEdge& in);

struct RawEdgeOptions {
  std::string semantic_label;
  nlohmann::json properties;
};
Result<std::shared_ptr<data::GraphEdge>> CreateEdgeRaw(const Context& ctx, const data::Client& db, const Uuid& actor,
                                                       const Uuid& tenant, const Uuid& from, const Uuid& to,
                                                       const std::string& type_name, const RawEdgeOptions& opts = {});

struct EdgeFilter {
  std::string type_name;
  std::string from;  // node id text; empty: any
  std::string to;
  // The type of the node at either end; empty: any. With an end filter this
  // narrows by the node at the far end.
  std::string from_type, to_type;
  int64_t limit = 0;
  int64_t offset = 0;  // rows skipped before the first one answered
};
struct EdgePage {
  std::vector<std::shared_ptr<data::GraphEdge>> items;
  int64_t total = 0;
};
Result<EdgePage> ListEdges(const Context& ctx, const data::Client& db, const Viewer& v, const EdgeFilter& f);
// The visible edge with those of its ends the caller may see.
Result<std::shared_ptr<data::GraphEdge>> GetEdge(const Context& ctx, const data::Client& db, const Viewer& v,
                                                 const Uuid& id);
// The query of the visible edges leaving or entering the node (an edge from
// the node to itself once).
data::GraphEdgeQuery VisibleEdgesQuery(const data::Client& db, const Viewer& v, const Uuid& node);
// Its rows, without their ends loaded.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> VisibleEdgesAt(const Context& ctx, const data::Client& db,
                                                                     const Viewer& v, const Uuid& node);
// Removes an edge of the tenant; another tenant's edge is not found.
Error DeleteEdge(const Context& ctx, const data::Client& db, const Uuid& actor, const Uuid& tenant, const Uuid& id);

// The tenant's node of the type whose property "value" is exactly the given
// text (a JSON string); not found when none.
Result<std::shared_ptr<data::GraphNode>> FindNodeByValue(const Context& ctx, const data::Client& db,
                                                         const Uuid& tenant, const std::string& type_name,
                                                         const std::string& value);
// Whether the tenant has a "leads_to" edge from one node to the other.
bool LeadsToExists(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& from, const Uuid& to);

}  // namespace nq::graph
