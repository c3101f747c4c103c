#include "detections/detection/import.h"

#include "core/strings.h"
#include "core/time.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "feeds/ingest.h"
#include "feeds/validate.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace nq::detection {
namespace {

using strings::Lower;
using strings::Trim;

namespace gn = data::graphnode;
namespace ge = data::graphedge;

std::string NowText() { return Time::FromUnix(Time::Now().Unix()).UTC().RFC3339(); }

struct Resolved {
  std::shared_ptr<data::GraphNode> node;
  bool created = false;
};

// The tenant's indicator of `type` whose stored value equals the match's (a
// hash as it is stored: trimmed, lower case), or a new one. An exact match on
// the indexed value: a "%" in an alert or a parent domain finds nothing else.
Result<Resolved> FindOrCreateIOC(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& user,
                                 const std::string& type, const MatchInput& m, graph::FollowupQueue* followups) {
  nlohmann::json props{{"value", m.value}, {"source", "detection-import"}};
  if (type == "nbi") {
    if (m.indicator_type.empty()) return NewError(ErrorKind::kInvalidInput, "nbi match missing indicator_type");
    props["indicator_type"] = m.indicator_type;
  } else {
    if (m.hash_type.empty()) return NewError(ErrorKind::kInvalidInput, "hbi match missing hash_type");
    props["hash_type"] = m.hash_type;
  }
  const std::string key = type == "hbi" ? Lower(Trim(m.value)) : m.value;
  auto found = db.GraphNode()
                   .Query()
                   .Where({gn::Org.HasWith({data::tenant::ID(tenant)}), gn::TypeName.EQ(type),
                           feeds::PropertyIs("value", key)})
                   .Limit(1)
                   .All(ctx);
  // A failed look-up counts as none.
  if (found.ok() && !found->empty()) return Resolved{found->front(), false};
  if (Error e = feeds::ValidateIOCValue(type, props)) return Wrap(e, "validation: ");
  feeds::StampTimestamps(props);
  graph::RawNodeOptions opts;
  opts.followups = followups;
  auto made = graph::CreateNodeRaw(ctx, db, type, "green", props, user, tenant, opts);
  if (!made.ok()) return Wrap(made.error(), "creating IOC node: ");
  return Resolved{*made, true};
}

// The cluster of the indicator's first "forms" edge, when that edge leads to
// a node of type "cluster".
std::shared_ptr<data::GraphNode> FindClusterForIOC(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                   const Uuid& ioc) {
  auto edges = db.GraphEdge()
                   .Query()
                   .Where({ge::TypeName.EQ("forms"), ge::Org.HasWith({data::tenant::ID(tenant)}),
                           ge::FromNode.HasWith({gn::ID(ioc)})})
                   .With(ge::ToNode)
                   .Limit(1)
                   .All(ctx);
  if (!edges.ok() || edges->empty()) return nullptr;
  auto to = edges->front()->Edges.ToNode;
  if (!to || to->TypeName != "cluster") return nullptr;
  return to;
}

}  // namespace

Error ValidateImport(const ImportInput& in) {
  if (in.engine.empty()) return Invalid("engine", "engine is required");
  if (!ValidEngines().count(Lower(in.engine))) return Invalid("engine", "unknown engine " + Quote(in.engine));
  if (in.rule_name.empty()) return Invalid("rule_name", "rule_name is required");
  for (size_t i = 0; i < in.matches.size(); ++i) {
    const MatchInput& m = in.matches[i];
    const std::string type = Lower(Trim(m.type));
    if (type != "hbi" && type != "nbi") {
      return Invalid(fmt::format("matches[{}].type", i),
                     "unknown match type " + Quote(m.type) + ": must be hbi (host-based) or nbi (network-based)");
    }
    if (Trim(m.value).empty()) return Invalid(fmt::format("matches[{}].value", i), "value is required");
  }
  return Error();
}

std::string MatchesText(const std::vector<MatchInput>& matches) {
  nlohmann::json list = nlohmann::json::array();
  for (const MatchInput& m : matches) {
    nlohmann::json o{{"type", m.type}, {"value", m.value}};  // keys sort alphabetically
    if (!m.hash_type.empty()) o["hash_type"] = m.hash_type;
    if (!m.indicator_type.empty()) o["indicator_type"] = m.indicator_type;
    list.push_back(std::move(o));
  }
  return list.dump();
}

Result<ImportResult> Import(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& user,
                            const ImportInput& in, const ImportHooks& hooks) {
  if (Error e = ValidateImport(in)) return e;
  std::string matched_at = in.matched_at;
  if (matched_at.empty() || !Time::ParseRFC3339(matched_at).ok()) matched_at = NowText();
  nlohmann::json props{{"artifact_type", in.engine},
                       {"content", in.content},
                       {"source", in.source_system},
                       {"semantic_label", in.rule_name},
                       {"matched_at", matched_at},
                       {"match_count", static_cast<int64_t>(in.matches.size())},
                       {"matches", MatchesText(in.matches)}};
  feeds::StampTimestamps(props);
  graph::RawNodeOptions opts;
  opts.semantic_label = in.rule_name;
  opts.followups = hooks.followups;
  auto det = graph::CreateNodeRaw(ctx, db, "detection", "green", props, user, tenant, opts);
  if (!det.ok()) return Wrap(det.error(), "creating detection node: ");
  const Uuid det_id = (*det)->ID;
  ImportResult r;
  r.detection_node_id = det_id.String();
  // The detection node is new: the only "detects" edges from it are the ones
  // this import writes, so they are known here without asking the database.
  std::set<Uuid> linked;
  for (const MatchInput& m : in.matches) {
    const std::string type = Lower(Trim(m.type));
    auto ioc = FindOrCreateIOC(ctx, db, tenant, user, type, m, hooks.followups);
    if (!ioc.ok()) continue;
    ++(ioc->created ? r.created_nodes : r.matched_nodes);
    const Uuid ioc_id = ioc->node->ID;
    if (!linked.count(ioc_id) && graph::CreateEdgeRaw(ctx, db, user, tenant, det_id, ioc_id, "detects").ok()) {
      linked.insert(ioc_id);
      ++r.edges_created;
    }
    // An indicator made just now forms part of no cluster yet.
    auto cluster = ioc->created ? nullptr : FindClusterForIOC(ctx, db, tenant, ioc_id);
    if (!cluster || linked.count(cluster->ID)) continue;
    if (!graph::CreateEdgeRaw(ctx, db, user, tenant, det_id, cluster->ID, "detects").ok()) continue;
    ++r.edges_created;
    linked.insert(cluster->ID);
    if (hooks.can_read) {
      accounts::notify::FanoutToClusterFollowers(ctx, db, accounts::notify::kKindClusterDetection, in.rule_name,
                                                 cluster->ID, user, det_id, hooks.can_read);
    }
  }
  return r;
}

}  // namespace nq::detection
