/*
 * Folds one cluster into another and can undo it later, and measures how far two clusters overlap.
 * A merge moves the source's edges to the target or deletes those that would be loops or
 * duplicates, archives the source, and stores what it did under "merge" in the source's
 * properties. An unmerge replays that record to rebuild the source's edges, then erases it. Both
 * check access first, do their changes in one transaction in which flipping the archived flag
 * claims the source, and write the audit entry after the commit.
 */
#include "graph/merge.h"

#include "core/time.h"
#include "data/errors.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "graph/audit.h"
#include "graph/clusterown.h"
#include "graph/clusterown_store.h"
#include "graph/node_store.h"
#include "graph/txlock.h"

#include <algorithm>
#include <map>
#include <set>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;
namespace co = data::clusterownership;

const Error& ErrCannotMergeSelf() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "cannot merge a cluster into itself");
  return e;
}
const Error& ErrClusterArchived() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "cluster is archived");
  return e;
}
const Error& ErrNoMergeToUndo() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "cluster has no merge to undo");
  return e;
}

nlohmann::ordered_json ToJSON(const MergeResult& r) {
  nlohmann::ordered_json j{{"source_id", r.source_id.String()},
                           {"target_id", r.target_id.String()},
                           {"retargeted", r.retargeted},
                           {"deleted_dup", r.deleted_dup},
                           {"deleted_self", r.deleted_self}};
  // Left out when zero. MergeClusters never sets it, so it shows up just in the answer of an
  // unmerge that restored something.
  if (r.restored != 0) j["restored"] = r.restored;
  return j;
}

nlohmann::ordered_json ToJSON(const OverlapResult& r) {
  return {{"a_id", r.a_id.String()},         {"b_id", r.b_id.String()},
          {"a_count", r.a_count},            {"b_count", r.b_count},
          {"shared", r.shared},              {"total_unique", r.total_unique},
          {"overlap_pct", r.overlap_pct},    {"a_archived", r.a_archived},
          {"b_archived", r.b_archived}};
}

namespace {

using EdgePtr = std::shared_ptr<data::GraphEdge>;
using NodePtr = std::shared_ptr<data::GraphNode>;

// One source edge as it was before the merge, and what was done to it.
struct MergedEdge {
  // `action` is "retargeted", "deleted_dup" or "deleted_self", and UnmergeCluster chooses its step
  // by it. `endpoint` is the side the source stood on, "from" or "to"; `other_node_id` is the node
  // at the opposite end.
  std::string edge_id, action, endpoint, type_name, other_node_id;
  std::string confidence, source_type, semantic_label;
  nlohmann::json properties;  // an object
  std::string consortium_id, schema_version_id;
  // Filled when folding this edge raised a surviving one. An empty `upgraded_edge_id` means there
  // is nothing to revert; an empty previous value means the surviving edge had none.
  std::string upgraded_edge_id, upgraded_prev_confidence, upgraded_prev_source_type;
};

struct MergeRecord {
  // `prior_note` holds the source's note from before the merge, which overwrites it; an unmerge
  // puts it back.
  std::string op_id, target_id, target_name, merged_at, actor_id, prior_note;
  std::vector<MergedEdge> edges;
};

// Leaves empty texts out of the record. ReadText reads a missing member as empty, so nothing is
// lost on the way back.
void PutText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

nlohmann::json RecordToMap(const MergeRecord& r) {
  nlohmann::ordered_json j{{"op_id", r.op_id},         {"target_id", r.target_id}, {"target_name", r.target_name},
                           {"merged_at", r.merged_at}, {"actor_id", r.actor_id}};
  PutText(j, "prior_note", r.prior_note);
  // Stays null when the source had no edges, which MapToRecord reads as an empty list. The first
  // push_back turns the null into an array.
  nlohmann::ordered_json edges = nullptr;
  for (const auto& e : r.edges) {
    nlohmann::ordered_json x{{"edge_id", e.edge_id},
                             {"action", e.action},
                             {"endpoint", e.endpoint},
                             {"type_name", e.type_name},
                             {"other_node_id", e.other_node_id}};
    PutText(x, "confidence", e.confidence);
    PutText(x, "source_type", e.source_type);
    PutText(x, "semantic_label", e.semantic_label);
    if (e.properties.is_object() && !e.properties.empty()) x["properties"] = e.properties;
    PutText(x, "consortium_id", e.consortium_id);
    PutText(x, "schema_version_id", e.schema_version_id);
    PutText(x, "upgraded_edge_id", e.upgraded_edge_id);
    PutText(x, "upgraded_prev_confidence", e.upgraded_prev_confidence);
    PutText(x, "upgraded_prev_source_type", e.upgraded_prev_source_type);
    edges.push_back(std::move(x));
  }
  j["edges"] = std::move(edges);
  // Goes through text to turn the ordered form into the plain json type the properties use. dump()
  // throws on text that is not valid UTF-8, so the caller has to catch.
  return nlohmann::json::parse(j.dump());
}

// A text member: absent and null read as empty, any other non-text fails.
Error ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("{}: expected a string", key);
  out = it->get<std::string>();
  return Error();
}

// Reads what RecordToMap wrote. Null gives an empty record and missing members stay empty, but a
// member of the wrong type fails the whole record, so an unmerge does not start from a half-read
// one.
Result<MergeRecord> MapToRecord(const nlohmann::json& j) {
  MergeRecord r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Errorf("merge record is not an object");
  for (auto [key, field] : {std::pair{"op_id", &r.op_id}, {"target_id", &r.target_id},
                            {"target_name", &r.target_name}, {"merged_at", &r.merged_at},
                            {"actor_id", &r.actor_id}, {"prior_note", &r.prior_note}}) {
    if (Error e = ReadText(j, key, *field)) return e;
  }
  auto edges = j.find("edges");
  if (edges == j.end() || edges->is_null()) return r;
  if (!edges->is_array()) return Errorf("edges: expected a list");
  for (const auto& x : *edges) {
    if (!x.is_object()) return Errorf("edges: expected objects");
    MergedEdge e;
    for (auto [key, field] :
         {std::pair{"edge_id", &e.edge_id}, {"action", &e.action}, {"endpoint", &e.endpoint},
          {"type_name", &e.type_name}, {"other_node_id", &e.other_node_id}, {"confidence", &e.confidence},
          {"source_type", &e.source_type}, {"semantic_label", &e.semantic_label},
          {"consortium_id", &e.consortium_id}, {"schema_version_id", &e.schema_version_id},
          {"upgraded_edge_id", &e.upgraded_edge_id}, {"upgraded_prev_confidence", &e.upgraded_prev_confidence},
          {"upgraded_prev_source_type", &e.upgraded_prev_source_type}}) {
      if (Error err = ReadText(x, key, *field)) return err;
    }
    if (auto p = x.find("properties"); p != x.end() && !p->is_null()) {
      if (!p->is_object()) return Errorf("properties: expected an object");
      e.properties = *p;
    }
    r.edges.push_back(std::move(e));
  }
  return r;
}

// Orders the values for UpgradeDuplicateTarget. An unknown or empty value ranks 0: any listed
// value replaces it, and it replaces none.
int ConfidenceRank(const std::string& v) {
  if (v == "confirmed") return 4;
  if (v == "high") return 3;
  if (v == "moderate") return 2;
  if (v == "low") return 1;
  return 0;
}
int SourceTypeRank(const std::string& v) {
  if (v == "human") return 2;
  if (v == "system") return 1;
  return 0;
}

// Two edges with equal keys would be duplicates once both hang on the target. The side is part of
// the key because direction counts: a "forms" edge from node N into the cluster has the key
// "forms|to|N", one from the cluster to N has "forms|from|N".
std::string EdgeKey(const std::string& type, const std::string& endpoint, const Uuid& other) {
  return type + "|" + endpoint + "|" + other.String();
}

// Works on the plain client as well as on a transaction's. A node of another tenant answers as not
// found, and a node that is not a cluster is refused.
Result<NodePtr> LoadClusterTx(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  auto row = db.GraphNode().Query().Where(gn::ID(id)).Where(gn::Org.HasWith({data::tenant::ID(tenant)})).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrNodeNotFound();
    return Wrap(row.error(), "loading cluster " + id.String() + ": ");
  }
  if ((*row)->TypeName != "cluster") return ErrUnsupportedNodeType();
  return *row;
}

// Every edge with the cluster at either end. The relations are loaded along because the merge loop
// needs both end nodes, and CaptureEdge records the consortium and schema version only if they are
// loaded.
Result<std::vector<EdgePtr>> ClusterEdges(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                          const Uuid& cluster) {
  return db.GraphEdge()
      .Query()
      .Where(ge::Org.HasWith({data::tenant::ID(tenant)}))
      .Where(ge::Or({ge::FromNode.HasWith({gn::ID(cluster)}), ge::ToNode.HasWith({gn::ID(cluster)})}))
      .With(ge::FromNode)
      .With(ge::ToNode)
      .With(ge::Consortium)
      .With(ge::SchemaVersion)
      .All(ctx);
}

// Falls back to the id when the name is missing, empty or not a string, so the note on the source
// always has something to show.
std::string ClusterName(const data::GraphNode& n) {
  if (n.Properties.is_object()) {
    auto it = n.Properties.find("name");
    if (it != n.Properties.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return n.ID.String();
}

// Must be taken before the edge is changed or deleted, since RecreateEdge has nothing else to
// build from. The caller fills in `action`, and UpgradeDuplicateTarget the upgrade fields.
MergedEdge CaptureEdge(const data::GraphEdge& e, const std::string& endpoint, const Uuid& other) {
  MergedEdge m;
  m.edge_id = e.ID.String();
  m.endpoint = endpoint;
  m.type_name = e.TypeName;
  m.other_node_id = other.String();
  m.confidence = e.Confidence;
  m.source_type = e.SourceType;
  m.semantic_label = e.SemanticLabel;
  if (e.Properties.is_object()) m.properties = e.Properties;
  if (e.Edges.Consortium) m.consortium_id = e.Edges.Consortium->ID.String();
  if (e.Edges.SchemaVersion) m.schema_version_id = e.Edges.SchemaVersion->ID.String();
  return m;
}

// Passes a nil actor, an admin, and anyone when the cluster has no ownership row. Otherwise the
// row and the cluster's effective mode go to Decide.
Error EnsureCanModifyCluster(const Context& ctx, const data::Client& db, const Uuid& cluster, const Uuid& actor) {
  if (actor.IsNil() || clusterown::IsActorAdmin(db, ctx, actor)) return Error();
  data::ClusterOwnershipQuery q = db.ClusterOwnership().Query();
  q.Where(co::Cluster.HasWith({gn::ID(cluster)}));
  auto row = clusterown::EagerOwners(q).First(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return Error();
    return Wrap(row.error(), "loading cluster ownership: ");
  }
  const auto mode = clusterown::EffectiveModeForCluster(db, ctx, cluster);
  auto d = clusterown::Decide(mode, {clusterown::ToOwnership(**row)}, actor);
  // Any decision other than Allow is a refusal.
  if (d.decision == clusterown::Decision::Allow) return Error();
  return WrapWithText(ErrOwnershipForbids(),
                      ErrOwnershipForbids().Message() + ": only owners may merge/unmerge this cluster");
}

// Raises the surviving edge to the stronger confidence and source type of
// the two, noting its old values on the folded edge's snapshot.
Error UpgradeDuplicateTarget(const Context& ctx, data::GraphEdge& keep, const data::GraphEdge& folded,
                             MergedEdge& snap) {
  // Each value is chosen by itself: a kept edge with "low" and "human" and a folded one with
  // "high" and "system" give "high" and "human". On equal rank the kept edge's own value stays.
  const std::string conf =
      ConfidenceRank(folded.Confidence) > ConfidenceRank(keep.Confidence) ? folded.Confidence : keep.Confidence;
  const std::string src =
      SourceTypeRank(folded.SourceType) > SourceTypeRank(keep.SourceType) ? folded.SourceType : keep.SourceType;
  // Nothing rises, so there is no write, and the snapshot's upgrade fields stay empty.
  if (conf == keep.Confidence && src == keep.SourceType) return Error();
  snap.upgraded_edge_id = keep.ID.String();
  snap.upgraded_prev_confidence = keep.Confidence;
  snap.upgraded_prev_source_type = keep.SourceType;
  auto u = keep.Update();
  if (conf != keep.Confidence) u.SetConfidence(conf);
  if (src != keep.SourceType) u.SetSourceType(src);
  auto saved = u.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "merge: upgrading duplicate target edge " + keep.ID.String() + ": ");
  // The merge loop's index still holds this object, so a later source edge with the same key is
  // compared with the raised values.
  keep.Confidence = conf;
  keep.SourceType = src;
  return Error();
}

// Puts back the confidence and source type noted at the merge. An entry without an upgrade, or
// whose edge id cannot be parsed, is passed over.
Error RevertUpgrade(const Context& ctx, const data::Client& tx, const Uuid& tenant, const MergedEdge& e) {
  if (e.upgraded_edge_id.empty()) return Error();
  auto id = Uuid::Parse(e.upgraded_edge_id);
  if (!id.ok()) return Error();
  auto u = tx.GraphEdge().Update().Where(ge::ID(*id)).Where(ge::Org.HasWith({data::tenant::ID(tenant)}));
  // An empty previous value is restored by clearing the column, not by writing an empty text into
  // it.
  if (e.upgraded_prev_confidence.empty()) {
    u.ClearConfidence();
  } else {
    u.SetConfidence(e.upgraded_prev_confidence);
  }
  if (e.upgraded_prev_source_type.empty()) {
    u.ClearSourceType();
  } else {
    u.SetSourceType(e.upgraded_prev_source_type);
  }
  // The number of rows changed is not looked at, so a surviving edge that was deleted after the
  // merge does not stop the unmerge.
  auto n = u.Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "unmerge: reverting edge upgrade " + e.upgraded_edge_id + ": ");
  return Error();
}

// A new edge between the source and the other node as the entry describes it,
// made without the checks of ordinary edge creation.
Error RecreateEdge(const Context& ctx, const data::Client& tx, const Uuid& tenant, const Uuid& source,
                   const Uuid& other, const MergedEdge& e) {
  const std::string prefix = "unmerge: recreating " + e.type_name + " edge: ";
  // The node at the other end must still exist in the tenant. If it is gone, this fails and the
  // whole unmerge is rolled back.
  auto node = tx.GraphNode().Query().Where(gn::ID(other)).Where(gn::Org.HasWith({data::tenant::ID(tenant)})).Only(ctx);
  if (!node.ok()) return Wrap(node.error(), prefix);
  // No id is passed on, so the new row does not take the recorded `edge_id`.
  auto b = tx.GraphEdge().Create().SetOrgID(tenant).SetTypeName(e.type_name);
  // For a loop on the source, `other` is the source itself, and either branch builds the loop
  // again.
  if (e.endpoint == "from") {
    b.SetFromNodeID(source).SetToNodeID(other);
  } else {
    b.SetFromNodeID(other).SetToNodeID(source);
  }
  if (!e.confidence.empty()) b.SetConfidence(e.confidence);
  if (!e.source_type.empty()) b.SetSourceType(e.source_type);
  if (!e.semantic_label.empty()) b.SetSemanticLabel(e.semantic_label);
  if (e.properties.is_object() && !e.properties.empty()) b.SetProperties(e.properties);
  // A reference that is empty or cannot be parsed is left off, and the edge is created without it.
  if (auto id = Uuid::Parse(e.consortium_id); !e.consortium_id.empty() && id.ok()) b.SetConsortiumID(*id);
  if (auto id = Uuid::Parse(e.schema_version_id); !e.schema_version_id.empty() && id.ok()) b.SetSchemaVersionID(*id);
  auto saved = b.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), prefix);
  return Error();
}

void WriteMergeAudit(const data::Client& db, std::string_view action, const nlohmann::json& details,
                     const Uuid& actor, const Uuid& tenant, const Uuid& source) {
  std::string payload = "{}";
  try {
    // dump() throws on text that is not valid UTF-8; the entry is then written with "{}" as its
    // details. By this time the merge is committed, so the exception must not escape.
    payload = details.dump();  // std::map keys: ascending order
  } catch (const nlohmann::json::exception&) {
  }
  WriteAuditLog(db, action, "GraphNode", actor, tenant, source, payload);
}

// Moves the tenant's cluster `source` to `archived` when it is not there yet:
// the rows changed, 0 when another operation moved it first.
Result<int64_t> ClaimSource(const Context& ctx, const data::Client& c, const Uuid& tenant, const Uuid& source,
                            bool archived) {
  // Test and change are one statement: the row matches only while the flag still has the opposite
  // value. Of two operations racing for the same source, one therefore sees 1 and the other 0.
  return c.GraphNode()
      .Update()
      .Where(gn::ID(source))
      .Where(gn::Archived(!archived))
      .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
      .SetArchived(archived)
      .Save(ctx);
}

// Returns a copy that is always an object, so the callers can add or erase "merge" without
// checking the type.
nlohmann::json PropsOf(const data::GraphNode& n) {
  return n.Properties.is_object() ? n.Properties : nlohmann::json::object();
}

}  // namespace

// The checks ahead of the transaction refuse the plain cases without taking locks. What they found
// may have changed by the time the locks are held, so the clusters are loaded and the archived
// state tested again inside.
Result<MergeResult> MergeClusters(const Context& ctx, const data::Client& db, const Uuid& actor, const Uuid& tenant,
                                  const Uuid& source, const Uuid& target) {
  if (source == target) return ErrCannotMergeSelf();
  for (const Uuid* id : {&source, &target}) {
    auto n = LoadClusterTx(ctx, db, tenant, *id);
    if (!n.ok()) return n.error();
    if ((*n)->Archived) return ErrClusterArchived();
  }
  // Runs after both clusters were loaded, so an unknown or archived one is reported as such before
  // ownership comes into it.
  for (const Uuid* id : {&source, &target}) {
    if (Error e = EnsureCanModifyCluster(ctx, db, *id, actor)) return e;
  }
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "merge: begin tx: ");
  data::Client c = (*tx)->GetClient();
  MergeResult res;
  res.source_id = source;
  res.target_id = target;
  MergeRecord rec;
  // The work sits in a lambda so that each early return passes through the one rollback below.
  Error err = [&]() -> Error {
    // Merges that meet at a cluster (this target being merged elsewhere, or into this source) take turns: each holds
    // the merge lock of both its clusters, taken in id order, until it ends. So no merge moves edges onto a cluster
    // that another one is archiving, and the target's own row is never written to lock it.
    for (const Uuid& id : {std::min(source, target), std::max(source, target)}) {
      // The fixed order prevents a deadlock: a merge of A into B and one of B into A both ask
      // first for the smaller id, so one waits before it holds anything the other needs.
      if (Error e = LockKeyInTx(**tx, ctx, "graph-cluster-merge:" + id.String())) return Wrap(e, "merge: ");
    }
    // Read again under the locks, since the note and properties saved further down come from this
    // copy.
    auto src = LoadClusterTx(ctx, c, tenant, source);
    if (!src.ok()) return src.error();
    auto tgt = LoadClusterTx(ctx, c, tenant, target);
    if (!tgt.ok()) return tgt.error();
    if ((*tgt)->Archived) return ErrClusterArchived();
    // Archiving the source comes before any edge is touched. Zero rows means it was archived since
    // the first check, and the merge stops with nothing changed.
    auto claimed = ClaimSource(ctx, c, tenant, source, true);
    if (!claimed.ok()) return Wrap(claimed.error(), "merge: claiming source: ");
    if (*claimed == 0) return ErrClusterArchived();

    auto tedges = ClusterEdges(ctx, c, tenant, target);
    if (!tedges.ok()) return Wrap(tedges.error(), "merge: loading target edges: ");
    // The target's edges by EdgeKey, used to spot duplicates. When several share a key, the last
    // one read stands for them.
    std::map<std::string, EdgePtr> index;
    for (const auto& e : *tedges) {
      const auto& f = e->Edges.FromNode;
      const auto& t = e->Edges.ToNode;
      if (!f || !t) continue;
      // A loop on the target lands here, filed under "from" with the target as the other node.
      if (f->ID == target) {
        index[EdgeKey(e->TypeName, "from", t->ID)] = e;
      } else if (t->ID == target) {
        index[EdgeKey(e->TypeName, "to", f->ID)] = e;
      }
    }
    auto sedges = ClusterEdges(ctx, c, tenant, source);
    if (!sedges.ok()) return Wrap(sedges.error(), "merge: loading source edges: ");

    rec.op_id = Uuid::New().String();
    rec.target_id = target.String();
    rec.target_name = ClusterName(**tgt);
    rec.merged_at = Time::Now().UTC().Truncate(1'000'000'000).RFC3339();
    rec.actor_id = actor.String();
    rec.prior_note = (*src)->Note;

    for (const auto& e : *sedges) {
      const auto& f = e->Edges.FromNode;
      const auto& t = e->Edges.ToNode;
      // An edge with an end that did not load is left as it is and gets no entry in the record.
      if (!f || !t) continue;
      std::string endpoint;
      Uuid other;
      // A loop on the source matches here first, giving "from" with `other` equal to the source.
      if (f->ID == source) {
        endpoint = "from";
        other = t->ID;
      } else if (t->ID == source) {
        endpoint = "to";
        other = f->ID;
      } else {
        continue;
      }
      MergedEdge snap = CaptureEdge(*e, endpoint, other);
      const std::string key = EdgeKey(e->TypeName, endpoint, other);
      // An edge between source and target, or a loop on the source, would end as a loop on the
      // target. This has to come before the index lookup: an edge from source to target could
      // otherwise match a loop the target already has, and count as its duplicate.
      if (other == target || other == source) {
        if (Error d = c.GraphEdge().DeleteOneID(e->ID).Exec(ctx)) {
          return Wrap(d, "merge: deleting self-loop edge " + e->ID.String() + ": ");
        }
        snap.action = "deleted_self";
        ++res.deleted_self;
      } else if (auto it = index.find(key); it != index.end()) {
        // The surviving edge is raised first, because that notes its old values on `snap`, which
        // an unmerge needs to lower it again.
        if (Error u = UpgradeDuplicateTarget(ctx, *it->second, *e, snap)) return u;
        if (Error d = c.GraphEdge().DeleteOneID(e->ID).Exec(ctx)) {
          return Wrap(d, "merge: deleting duplicate edge " + e->ID.String() + ": ");
        }
        snap.action = "deleted_dup";
        ++res.deleted_dup;
      } else {
        // Only the source's end is rewritten. The row keeps its id and everything else, which lets
        // an unmerge move the same edge back.
        auto u = e->Update();
        if (endpoint == "from") {
          u.SetFromNodeID(target);
        } else {
          u.SetToNodeID(target);
        }
        auto moved = u.Save(ctx);
        if (!moved.ok()) return Wrap(moved.error(), "merge: retargeting edge " + e->ID.String() + ": ");
        // The moved edge now counts as the target's. If the source has two "forms" edges from the
        // same node, the first is retargeted and the second finds it here and is folded into it.
        index[key] = e;
        snap.action = "retargeted";
        ++res.retargeted;
      }
      rec.edges.push_back(std::move(snap));
    }

    nlohmann::json record;
    // An encoding failure is turned into an error so that it reaches the rollback below like any
    // other.
    try {
      record = RecordToMap(rec);
    } catch (const nlohmann::json::exception& x) {
      return Wrap(Errorf("{}", x.what()), "merge: encoding merge record: ");
    }
    // The other properties stay, and a "merge" record from before is replaced. UnmergeCluster
    // finds its instructions under this key.
    nlohmann::json props = PropsOf(**src);
    props["merge"] = std::move(record);
    // Written in the same transaction as the edge changes, so the edges cannot be moved without
    // the record that undoes it.
    auto saved = c.GraphNode()
                     .UpdateOneID(source)
                     .SetProperties(props)
                     .SetNote("Merged into " + rec.target_name + " (" + rec.target_id + ") on " + rec.merged_at)
                     .Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "merge: writing source merge record: ");
    return Error();
  }();
  if (err) {
    (void)(*tx)->Rollback();
    return err;
  }
  if (Error e = (*tx)->Commit()) return Wrap(e, "merge: commit: ");
  // Comes after the commit, so a merge that was rolled back leaves no entry.
  WriteMergeAudit(db, "merge",
                  nlohmann::json{{"op_id", rec.op_id},
                                 {"source_id", source.String()},
                                 {"target_id", target.String()},
                                 {"retargeted", res.retargeted},
                                 {"deleted_dup", res.deleted_dup},
                                 {"deleted_self", res.deleted_self}},
                  actor, tenant, source);
  return res;
}

namespace {

// The merge record of an archived cluster, or ErrNoMergeToUndo.
Result<MergeRecord> RecordOf(const data::GraphNode& n, bool need_archived) {
  // The first look in UnmergeCluster asks for the archived flag. The second, inside the
  // transaction, leaves that to ClaimSource, which tests and flips it in one step.
  if (need_archived && !n.Archived) return ErrNoMergeToUndo();
  // contains() has to come first: reading a missing key with [] from a const json object is
  // undefined.
  if (!n.Properties.is_object() || !n.Properties.contains("merge")) return ErrNoMergeToUndo();
  auto rec = MapToRecord(n.Properties["merge"]);
  if (!rec.ok()) return Wrap(rec.error(), "unmerge: decoding merge record: ");
  return rec;
}

}  // namespace

// Walks the recorded edges: moved ones go back to the source, deleted ones are created anew, and
// raised duplicates are lowered. One failing entry rolls back all of it, leaving the source
// archived with its record intact.
Result<MergeResult> UnmergeCluster(const Context& ctx, const data::Client& db, const Uuid& actor,
                                   const Uuid& tenant, const Uuid& source) {
  auto first = LoadClusterTx(ctx, db, tenant, source);
  if (!first.ok()) return first.error();
  auto rec0 = RecordOf(**first, true);
  if (!rec0.ok()) return rec0.error();
  if (Error e = EnsureCanModifyCluster(ctx, db, source, actor)) return e;
  // The unmerge takes edges from the target too, so the actor needs the right to change both
  // clusters. A target id that cannot be parsed has no cluster to check.
  if (auto t = Uuid::Parse(rec0->target_id); t.ok()) {
    if (Error e = EnsureCanModifyCluster(ctx, db, *t, actor)) return e;
  }
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "unmerge: begin tx: ");
  data::Client c = (*tx)->GetClient();
  MergeResult res;
  res.source_id = source;
  std::string target_text;
  Error err = [&]() -> Error {
    // The record is read again in the transaction, and this copy is the one acted on; the first
    // served the access checks.
    auto src = LoadClusterTx(ctx, c, tenant, source);
    if (!src.ok()) return src.error();
    auto rec = RecordOf(**src, false);
    if (!rec.ok()) return rec.error();
    // Kept as text for the audit entry, which thus names the target even when the id cannot be
    // parsed.
    target_text = rec->target_id;
    if (auto t = Uuid::Parse(rec->target_id); t.ok()) res.target_id = *t;
    // Clears the archived flag. Zero rows means another unmerge was quicker, and going on would
    // restore the edges twice.
    auto claimed = ClaimSource(ctx, c, tenant, source, false);
    if (!claimed.ok()) return Wrap(claimed.error(), "unmerge: claiming source: ");
    if (*claimed == 0) return ErrNoMergeToUndo();

    for (const auto& e : rec->edges) {
      auto other = Uuid::Parse(e.other_node_id);
      if (!other.ok()) return Wrap(other.error(), "unmerge: bad other_node_id " + Quote(e.other_node_id) + ": ");
      if (e.action == "retargeted") {
        // Stays null when the id cannot be parsed or the edge was deleted after the merge; the
        // edge is then built again from its entry. Any other read error ends the unmerge.
        EdgePtr edge;
        if (auto id = Uuid::Parse(e.edge_id); id.ok()) {
          auto row = c.GraphEdge().Query().Where(ge::ID(*id)).Where(ge::Org.HasWith({data::tenant::ID(tenant)})).Only(ctx);
          if (row.ok()) {
            edge = *row;
          } else if (!data::IsNotFound(row.error())) {
            return Wrap(row.error(), "unmerge: restoring edge " + e.edge_id + ": ");
          }
        }
        if (edge) {
          // Only the source's end is put back, so changes made to the edge since the merge remain.
          // An edge created anew gets the recorded values instead.
          auto u = edge->Update();
          if (e.endpoint == "from") {
            u.SetFromNodeID(source);
          } else {
            u.SetToNodeID(source);
          }
          auto saved = u.Save(ctx);
          if (!saved.ok()) return Wrap(saved.error(), "unmerge: restoring edge " + e.edge_id + ": ");
        } else if (Error r = RecreateEdge(ctx, c, tenant, source, *other, e)) {
          return r;
        }
        ++res.restored;
      } else if (e.action == "deleted_dup" || e.action == "deleted_self") {
        // Does nothing for "deleted_self", whose entries never carry an upgrade.
        if (Error r = RevertUpgrade(ctx, c, tenant, e)) return r;
        if (Error r = RecreateEdge(ctx, c, tenant, source, *other, e)) return r;
        ++res.restored;
      }
    }
    // Starts from the properties as they are now, so those added since the merge survive and just
    // the record goes. Without it a second unmerge answers ErrNoMergeToUndo.
    nlohmann::json props = PropsOf(**src);
    props.erase("merge");
    auto saved = c.GraphNode().UpdateOneID(source).SetProperties(props).SetNote(rec->prior_note).Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "unmerge: restoring source: ");
    return Error();
  }();
  if (err) {
    (void)(*tx)->Rollback();
    return err;
  }
  if (Error e = (*tx)->Commit()) return Wrap(e, "unmerge: commit: ");
  WriteMergeAudit(db, "unmerge",
                  nlohmann::json{{"source_id", source.String()}, {"target_id", target_text}, {"restored", res.restored}},
                  actor, tenant, source);
  return res;
}

namespace {

// The distinct nodes with a "forms" edge into the cluster. Two such edges from one node count
// once.
Result<std::set<Uuid>> ClusterIOCSet(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                     const Uuid& cluster) {
  auto edges = db.GraphEdge()
                   .Query()
                   .Where(ge::Org.HasWith({data::tenant::ID(tenant)}))
                   .Where(ge::TypeName("forms"))
                   .Where(ge::ToNode.HasWith({gn::ID(cluster)}))
                   .With(ge::FromNode)
                   .All(ctx);
  if (!edges.ok()) return Wrap(edges.error(), "overlap: loading forms edges: ");
  std::set<Uuid> out;
  for (const auto& e : *edges) {
    if (e->Edges.FromNode) out.insert(e->Edges.FromNode->ID);
  }
  return out;
}

}  // namespace

// Compares the two sets by shared over distinct nodes. With 4 nodes in `a`, 3 in `b` and 2 in
// both, there are 4 + 3 - 2 = 5 distinct ones and the overlap is 2 / 5 * 100 = 40 percent.
// Archived clusters are accepted and flagged in the answer.
Result<OverlapResult> ClusterOverlap(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& a,
                                     const Uuid& b) {
  auto na = LoadClusterTx(ctx, db, tenant, a);
  if (!na.ok()) return na.error();
  auto nb = LoadClusterTx(ctx, db, tenant, b);
  if (!nb.ok()) return nb.error();
  auto sa = ClusterIOCSet(ctx, db, tenant, a);
  if (!sa.ok()) return sa.error();
  auto sb = ClusterIOCSet(ctx, db, tenant, b);
  if (!sb.ok()) return sb.error();
  OverlapResult r;
  r.a_id = a;
  r.b_id = b;
  r.a_count = static_cast<int64_t>(sa->size());
  r.b_count = static_cast<int64_t>(sb->size());
  // count() on a set is 0 or 1, so this adds one for each node found in both.
  for (const auto& id : *sa) r.shared += sb->count(id);
  r.total_unique = r.a_count + r.b_count - r.shared;
  // Two clusters without such nodes have a total of 0, and the division is skipped.
  if (r.total_unique > 0) r.overlap_pct = static_cast<double>(r.shared) / static_cast<double>(r.total_unique) * 100;
  r.a_archived = (*na)->Archived;
  r.b_archived = (*nb)->Archived;
  return r;
}

}  // namespace nq::graph
