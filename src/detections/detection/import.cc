#include "detections/detection/import.h"

#include "core/strings.h"
#include "core/time.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "feeds/ingest.h"
#include "feeds/validate.h"
#include "graph/batch.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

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

namespace {

nlohmann::json DetectionProps(const ImportInput& in) {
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
  return props;
}

// The import row by row, each write on its own: what a batch falls back to
// when its transaction fails, so that a row the database refuses costs only
// itself.
Result<ImportResult> ImportOneByOne(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& user,
                                    const ImportInput& in, const nlohmann::json& props, const ImportHooks& hooks) {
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

// A match as the look-ups resolved it, before anything is written.
struct Resolution {
  Uuid held;        // the tenant's indicator; nil: one of this import's new ones
  size_t made = 0;  // else its index among the new indicators
  Uuid cluster;     // the held indicator's cluster; nil: none
};

}  // namespace

// The look-ups come first, one read for the indicators of all matches and
// one for their clusters; then the detection node, the new indicators and
// the edges are written in one transaction, as multi-row inserts with their
// audit rows, and the nodes' follow-ups and the followers' notices go out
// once it has committed. A match whose value an earlier match of the same
// import creates is matched to that new indicator, as the one-by-one import
// finds it.
Result<ImportResult> Import(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& user,
                            const ImportInput& in, const ImportHooks& hooks) {
  if (Error e = ValidateImport(in)) return e;
  const nlohmann::json props = DetectionProps(in);

  // Each match's indicator type, properties and look-up key; a match
  // without its hash or indicator type is skipped.
  struct Wanted {
    std::string type, key;
    nlohmann::json props;
  };
  std::vector<Wanted> wanted;
  std::set<std::string> types, keys;
  for (const MatchInput& m : in.matches) {
    Wanted w{Lower(Trim(m.type)), "", nlohmann::json{{"value", m.value}, {"source", "detection-import"}}};
    if (w.type == "nbi") {
      if (m.indicator_type.empty()) continue;  // "nbi match missing indicator_type"
      w.props["indicator_type"] = m.indicator_type;
    } else {
      if (m.hash_type.empty()) continue;  // "hbi match missing hash_type"
      w.props["hash_type"] = m.hash_type;
    }
    w.key = w.type == "hbi" ? Lower(Trim(m.value)) : m.value;
    types.insert(w.type);
    keys.insert(w.key);
    wanted.push_back(std::move(w));
  }
  // The tenant's indicators of all matches in one read of the indexed value,
  // then the clusters of those held in one read of their "forms" edges. A
  // failed look-up counts as none.
  std::map<std::pair<std::string, std::string>, Uuid> held;  // (type, value) -> the first found
  if (!wanted.empty()) {
    auto found = db.GraphNode()
                     .Query()
                     .Where({gn::Org.HasWith({data::tenant::ID(tenant)}),
                             gn::TypeName.In(std::vector<std::string>(types.begin(), types.end())),
                             feeds::PropertyIn("value", std::vector<std::string>(keys.begin(), keys.end()))})
                     .All(ctx);
    if (found.ok()) {
      for (const auto& n : *found) {
        const auto v = n->Properties.find("value");
        if (v != n->Properties.end() && v->is_string()) held.emplace(std::pair{n->TypeName, v->get<std::string>()}, n->ID);
      }
    }
  }
  std::map<Uuid, Uuid> cluster_of;  // held indicator -> its cluster
  if (!held.empty()) {
    std::vector<Uuid> ids;
    for (const auto& [k, id] : held) ids.push_back(id);
    auto edges = db.GraphEdge()
                     .Query()
                     .Where({ge::TypeName.EQ("forms"), ge::Org.HasWith({data::tenant::ID(tenant)}),
                             ge::FromNode.HasWith({gn::ID.In(ids)})})
                     .With(ge::ToNode)
                     .All(ctx);
    if (edges.ok()) {
      std::set<Uuid> seen;  // the first edge of each indicator decides
      for (const auto& e : *edges) {
        const auto from = e->FkGraphNodeOutboundEdges();
        if (!from || !seen.insert(*from).second) continue;
        const auto& to = e->Edges.ToNode;
        if (to && to->TypeName == "cluster") cluster_of[*from] = to->ID;
      }
    }
  }

  ImportResult r;
  std::vector<graph::RawNode> made;                   // the new indicators
  std::map<std::pair<std::string, std::string>, size_t> made_by_value;  // (type, stored value) -> index
  std::vector<Resolution> resolved;
  for (Wanted& w : wanted) {
    if (auto it = held.find({w.type, w.key}); it != held.end()) {
      const auto c = cluster_of.find(it->second);
      resolved.push_back({it->second, 0, c == cluster_of.end() ? Uuid() : c->second});
      ++r.matched_nodes;
      continue;
    }
    if (auto it = made_by_value.find({w.type, w.key}); it != made_by_value.end()) {
      resolved.push_back({Uuid(), it->second, Uuid()});
      ++r.matched_nodes;
      continue;
    }
    if (feeds::ValidateIOCValue(w.type, w.props)) continue;
    feeds::StampTimestamps(w.props);
    if (const auto v = w.props.find("value"); v != w.props.end() && v->is_string()) {
      made_by_value.emplace(std::pair{w.type, v->get<std::string>()}, made.size());
    }
    resolved.push_back({Uuid(), made.size(), Uuid()});
    made.push_back(graph::RawNode{w.type, "green", std::move(w.props)});
    ++r.created_nodes;
  }

  Uuid det_id;
  std::vector<Uuid> made_ids;
  std::vector<Uuid> clusters;  // newly linked, in the order of their edges
  size_t edges = 0;
  Error err = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    const data::Client c = tx.GetClient();
    graph::RawNodeOptions opts;
    opts.semantic_label = in.rule_name;
    auto det = graph::CreateNodesRaw(ctx, c, {graph::RawNode{"detection", "green", props}}, user, tenant, opts);
    if (!det[0].ok()) return det[0].error();
    det_id = *det[0];
    made_ids.clear();
    for (auto& id : graph::CreateNodesRaw(ctx, c, made, user, tenant)) {
      if (!id.ok()) return id.error();
      made_ids.push_back(*id);
    }
    std::vector<graph::RawEdge> rows;
    std::set<Uuid> linked;
    clusters.clear();
    for (const Resolution& m : resolved) {
      const Uuid ioc = m.held.IsNil() ? made_ids[m.made] : m.held;
      if (linked.insert(ioc).second) rows.push_back({det_id, ioc, "detects"});
      if (!m.cluster.IsNil() && linked.insert(m.cluster).second) {
        rows.push_back({det_id, m.cluster, "detects"});
        clusters.push_back(m.cluster);
      }
    }
    for (auto& id : graph::CreateEdgesRaw(ctx, c, rows, user, tenant)) {
      if (!id.ok()) return id.error();
    }
    edges = rows.size();
    return Error();
  });
  if (err) return ImportOneByOne(ctx, db, tenant, user, in, props, hooks);

  r.detection_node_id = det_id.String();
  r.edges_created = static_cast<int64_t>(edges);
  graph::OfferFollowup(hooks.followups, graph::NodeFollowup::Kind::kCreated, tenant, user, det_id);
  for (const Uuid& id : made_ids) {
    graph::OfferFollowup(hooks.followups, graph::NodeFollowup::Kind::kCreated, tenant, user, id);
  }
  if (hooks.can_read) {
    for (const Uuid& cluster : clusters) {
      accounts::notify::FanoutToClusterFollowers(ctx, db, accounts::notify::kKindClusterDetection, in.rule_name,
                                                 cluster, user, det_id, hooks.can_read);
    }
  }
  return r;
}

}  // namespace nq::detection
