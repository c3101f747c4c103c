// From a selection to a computation, and the stored signature rows.
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/graph_edge.h"
#include "data/gen/tenant.h"
#include "graph/neighbourhood.h"
#include "graph/visibility.h"
#include "nqql/parse.h"
#include "signature/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace nq::signature {
namespace {

namespace gn = data::graphnode;
namespace gs = data::graphsignature;
using nlohmann::json;
using OJ = nlohmann::ordered_json;

// For texts meant for the caller, who can correct the input.
Error Invalid(std::string text) { return NewError(ErrorKind::kInvalidInput, std::move(text)); }

// A failure of the caller's selection keeps its text as invalid input; the
// database's own failures (and the executor's faults) keep their kind.
Error SelectionFailure(const Error& e, std::string_view prefix) {
  const ErrorKind k = e.Kind();
  if (k == ErrorKind::kInternal || k == ErrorKind::kUnavailable) return Wrap(e, prefix);
  return WithKind(ErrorKind::kInvalidInput, Wrap(e, prefix));
}

bool Blank(std::string_view s) {
  // The parameter is unsigned char because isspace is undefined for negative values, which bytes
  // above 127 can have as plain char. An empty string counts as blank.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The row columns take the plain JSON type, which differs from the ordered one, so the value goes
// through its text. The order of the keys is lost on the way.
json ToMap(const OJ& v) { return json::parse(v.dump()); }

// Lenient by design of its checks: anything but an array gives an empty list, and elements that
// are not strings are dropped.
std::vector<std::string> Strings(const json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

OJ Selection::ToJson() const {
  OJ out{{"node_ids", node_ids}};
  // Left out when empty; StoredSelection reads the missing key back as an empty list.
  if (!excluded_edge_ids.empty()) out["excluded_edge_ids"] = excluded_edge_ids;
  out["source"] = source;
  return out;
}

OJ ComputeResult::ToJson() const {
  return OJ{{"sketches", BundleJson(sketches)}, {"gsig", gsig},           {"node_count", node_count},
            {"edge_count", edge_count},         {"query", query},         {"selection", selection.ToJson()}};
}

void Convert(const std::vector<std::shared_ptr<data::GraphNode>>& nodes,
             const std::vector<std::shared_ptr<data::GraphEdge>>& edges, const std::vector<std::string>& excluded,
             std::vector<Node>& out_nodes, std::vector<Edge>& out_edges) {
  // The ids are collected first because an edge is kept only if both its ends are among the nodes.
  // With nodes A and B, an edge from A to C is dropped, since the sketch would otherwise refer to
  // a node it doesn't have. Results are appended, so the callers pass empty vectors.
  std::set<Uuid> ids;
  out_nodes.reserve(nodes.size());
  for (const auto& n : nodes) {
    out_nodes.push_back({n->ID.String(), n->TypeName, n->Properties});
    ids.insert(n->ID);
  }
  const std::set<std::string> skip(excluded.begin(), excluded.end());
  for (const auto& e : edges) {
    const auto from = e->FkGraphNodeOutboundEdges(), to = e->FkGraphNodeInboundEdges();
    if (!from || !to || !ids.count(*from) || !ids.count(*to)) continue;
    if (skip.count(e->ID.String())) continue;
    out_edges.push_back({from->String(), to->String(), e->TypeName});
  }
}

// Sorting both types and ids makes the text depend only on the set of nodes, not on the order they
// were loaded in. Nodes a2 and a1 of type a give a.id=a1 or a.id=a2, with the ids quoted; adding
// b1 of type b gives (a.id=a1 or a.id=a2) or (b.id=b1). No nodes give an empty text.
std::string SynthesizeQuery(const std::vector<std::shared_ptr<data::GraphNode>>& nodes) {
  std::map<std::string, std::vector<std::string>> by_type;
  for (const auto& n : nodes) by_type[n->TypeName].push_back(n->ID.String());
  // One inline "or" per type; a query of several types joins them at block
  // level, each in parentheses, since an inline join holds one type only.
  const bool grouped = by_type.size() > 1;
  std::string out;
  for (auto& [type, ids] : by_type) {
    std::sort(ids.begin(), ids.end());
    std::string one;
    for (const auto& id : ids) {
      if (!one.empty()) one += " or ";
      one += type + ".id=" + Quote(id);
    }
    if (!out.empty()) out += " or ";
    out += grouped ? "(" + one + ")" : one;
  }
  return out;
}

// Both sources end in the same pair of node and edge rows, and everything after the branch is
// shared: conversion, the size check, the sketches and the choice of the primary lens. Nothing is
// written to the database here; Save stores the result.
Result<ComputeResult> ResolveAndCompute(const Context& ctx, const data::Client& db, const Limits& limits,
                                        const Actor& actor, Selection selection, const std::string& query,
                                        const std::string& primary_lens, const std::optional<CustomConfig>& custom) {
  std::vector<std::shared_ptr<data::GraphNode>> nodes;
  std::vector<std::shared_ptr<data::GraphEdge>> edges;
  std::string query_text = query;
  if (selection.source == "query") {
    if (Blank(query)) return Invalid("query selection requires a query");
    auto doc = nqql::Parse(query);
    if (!doc.ok()) return WithKind(ErrorKind::kInvalidInput, Wrap(doc.error(), "parsing selection query: "));
    nqql::Caller caller{actor.tenant, Uuid(), actor.clearance, false};
    caller.bounds = limits.bounds;
    // The time limit covers the execution of the query alone. The cancel call comes before the
    // error check so that the timer is released on both paths.
    auto [qctx, cancel] = WithTimeout(ctx, limits.bounds.timeout);
    auto g = nqql::ExecuteWithParams(qctx, db, *doc, caller, json::object());
    cancel();
    if (!g.ok()) return SelectionFailure(g.error(), "executing selection query: ");
    nodes = std::move(g->Nodes);
    edges = std::move(g->Edges);
    // Ids sent along with a query are replaced by what it found, so the result records the actual
    // nodes. The source stays "query", so a later recompute runs the query again instead of using
    // these ids.
    selection.node_ids.clear();
    for (const auto& n : nodes) selection.node_ids.push_back(n->ID.String());
  } else if (selection.source == "manual") {
    std::vector<Uuid> ids;
    // One id that doesn't parse rejects the whole selection before the database is asked.
    for (const auto& t : selection.node_ids) {
      auto id = Uuid::Parse(t);
      if (!id.ok()) return Invalid(fmt::format("invalid node id {}", Quote(t)));
      ids.push_back(*id);
    }
    graph::Viewer v{actor.tenant, actor.consortia, actor.clearance};
    auto g = graph::InducedSubgraph(ctx, db, v, ids);
    if (!g.ok()) return g.error();
    nodes = std::move(g->nodes);
    edges = std::move(g->edges);
    // A text that came with the selection is kept. On a recompute that is the stored query, so it
    // is not rebuilt from the nodes found this time.
    if (query_text.empty()) query_text = SynthesizeQuery(nodes);
  } else {
    return Invalid(fmt::format("selection source must be {} or {}", Quote("manual"), Quote("query")));
  }
  ComputeResult out;
  std::vector<Node> sn;
  std::vector<Edge> se;
  Convert(nodes, edges, selection.excluded_edge_ids, sn, se);
  // Counted on the nodes that were really loaded, so three ids of which one is visible give "got
  // 1". Excluded edges don't affect this count.
  if (sn.size() < 2) return Invalid(fmt::format("selection must contain at least 2 visible nodes (got {})", sn.size()));
  out.sketches = ComputeBundle(sn, se, custom);
  const std::string lens = primary_lens.empty() ? std::string(kTopology) : primary_lens;
  auto p = out.sketches.find(lens);
  // The lens must be among those just computed, since its gsig becomes the gsig of the whole
  // result.
  if (p == out.sketches.end()) return Invalid(fmt::format("unknown primary lens {}", Quote(lens)));
  out.gsig = p->second.gsig;
  out.node_count = static_cast<int64_t>(sn.size());
  out.edge_count = static_cast<int64_t>(se.size());
  out.query = std::move(query_text);
  out.selection = std::move(selection);
  return out;
}

Result<SignaturePtr> Save(const Context& ctx, const data::Client& db, const SaveInput& in, const ComputeResult& comp,
                          const Actor& actor) {
  // The algorithm version and iteration count are stored beside the sketches they belong to, so
  // the row itself tells how they were made.
  auto c = db.GraphSignature()
               .Create()
               .SetName(in.name)
               .SetDescription(in.description)
               .SetPrimaryLens(in.primary_lens)
               .SetAlgorithmVersion(kAlgorithmVersion)
               .SetWlIterations(kIterations)
               .SetSketches(ToMap(BundleJson(comp.sketches)))
               .SetGsig(comp.gsig)
               .SetQuery(comp.query)
               .SetSelection(ToMap(comp.selection.ToJson()))
               .SetNodeCount(comp.node_count)
               .SetEdgeCount(comp.edge_count)
               .SetTenantID(actor.tenant);
  // Optional links are set only when there is a value. A signature saved without a user has no
  // creator, so SignatureOwnerRecipients can't fall back on one for its alerts.
  if (!actor.user.IsNil()) c.SetCreatorID(actor.user);
  if (in.custom) c.SetCustomConfig(in.custom->ToJson());
  if (in.cluster) c.SetClusterID(*in.cluster);
  if (in.previous) c.SetPreviousVersionID(*in.previous);
  auto saved = c.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "saving signature: ");
  return saved;
}

Result<SignaturePtr> SaveNewVersion(const Context& ctx, const data::Client& db, const SaveInput& in,
                                    const ComputeResult& comp, const Actor& actor, const Uuid& old) {
  SignaturePtr made;
  // Both writes go through the transaction's client; using db instead would put them outside it.
  // An error returned from the lambda makes the whole change fail, so the old version isn't
  // archived without a new one in place.
  Error err = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    const data::Client& c = tx.GetClient();
    auto saved = Save(ctx, c, in, comp, actor);
    if (!saved.ok()) return saved.error();
    // Archiving takes the old row out of VisibleSignatures and out of the scoring candidates. The
    // link from new to old is not made here: it comes from in.previous, which the caller has to
    // set.
    auto archived = c.GraphSignature().UpdateOneID(old).SetArchived(true).ClearCluster().Save(ctx);
    if (!archived.ok()) return Wrap(archived.error(), "archiving previous version: ");
    made = *saved;
    return Error();
  });
  if (err) return err;
  return made;
}

// The two ranking loops skip a signature that fails here, while CheckStaleness returns the error.
Result<Bundle> SketchBundle(const data::GraphSignature& s) {
  auto b = BundleFromJson(s.Sketches);
  if (!b) return NewError(fmt::format("decoding sketches for signature {}: malformed sketch bundle", s.ID.String()));
  return *b;
}

Result<Selection> StoredSelection(const data::GraphSignature& s) {
  // This has to come first, because value() throws on JSON that is not an object. Missing keys are
  // fine: they read as null, which Strings turns into an empty list.
  if (!s.Selection.is_object()) {
    return NewError(fmt::format("decoding selection for signature {}: not an object", s.ID.String()));
  }
  Selection out;
  out.node_ids = Strings(s.Selection.value("node_ids", json()));
  out.excluded_edge_ids = Strings(s.Selection.value("excluded_edge_ids", json()));
  auto src = s.Selection.find("source");
  // Without a text source the field stays empty, and ResolveAndCompute then rejects the selection.
  if (src != s.Selection.end() && src->is_string()) out.source = src->get<std::string>();
  return out;
}

// Three outcomes: an empty optional when no config is stored (null or an empty object), a config,
// or an error when something is stored that doesn't decode.
Result<std::optional<CustomConfig>> StoredCustomConfig(const data::GraphSignature& s) {
  if (s.CustomConfig.is_null() || (s.CustomConfig.is_object() && s.CustomConfig.empty())) {
    return std::optional<CustomConfig>();
  }
  std::string why;
  auto c = CustomConfig::FromJson(s.CustomConfig, &why);
  if (!c) return NewError(fmt::format("decoding custom config for signature {}: {}", s.ID.String(), why));
  return std::optional<CustomConfig>(std::move(*c));
}

// Feeds the stored selection, query, primary lens and custom config back through
// ResolveAndCompute. The graph is read as this actor sees it now, not as the one who saved it did,
// and the stored row is left unchanged.
Result<ComputeResult> RecomputeLive(const Context& ctx, const data::Client& db, const Limits& limits,
                                    const data::GraphSignature& s, const Actor& actor) {
  auto sel = StoredSelection(s);
  if (!sel.ok()) return sel.error();
  auto custom = StoredCustomConfig(s);
  if (!custom.ok()) return custom.error();
  return ResolveAndCompute(ctx, db, limits, actor, std::move(*sel), s.Query, s.PrimaryLens, *custom);
}

Result<Staleness> CheckStaleness(const Context& ctx, const data::Client& db, const Limits& limits,
                                 const data::GraphSignature& s, const Actor& actor) {
  auto live = RecomputeLive(ctx, db, limits, s, actor);
  if (!live.ok()) return live.error();
  auto stored = SketchBundle(s);
  if (!stored.ok()) return stored.error();
  Staleness out;
  out.scores = ScoreBundles(live->sketches, *stored);
  // A single lens below 1 is enough: scores of 1 and 0.98 are stale, 1 and 1 are not.
  out.stale = std::any_of(out.scores.begin(), out.scores.end(), [](const LensScore& l) { return l.score < 1; });
  return out;
}

Result<std::shared_ptr<data::GraphNode>> ClusterNodeForTenant(const Context& ctx, const data::Client& db,
                                                              const Uuid& tenant, const Uuid& cluster) {
  // Id, type and tenant are matched together, so another tenant's cluster gives the same answer as
  // an id that doesn't exist.
  return db.GraphNode()
      .Query()
      .Where({gn::ID(cluster), gn::TypeName.EQ("cluster"), gn::Org.HasWith({data::tenant::ID(tenant)})})
      .Only(ctx);
}

// An empty result means there is no name to show, and RankedMatch::ToJson then leaves out
// cluster_name. A "name" property that is not a string is ignored.
std::string ClusterName(const data::GraphNode& cluster) {
  if (!cluster.SemanticLabel.empty()) return cluster.SemanticLabel;
  if (cluster.Properties.is_object()) {
    auto it = cluster.Properties.find("name");
    if (it != cluster.Properties.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace nq::signature
