/*
 * Stores a proposed change to a graph node as a pending record, then carries out the reviewers'
 * decision on it. Queueing freezes the proposal into a JSON details object, which the staleness
 * checks, approval and rejection later read back. Approval either publishes drafts or writes the
 * "after" state; rejection deletes or archives drafts, or restores "before" on a node that still
 * bears the legacy mark. Neither consults staleness or updates the change's own review status.
 * Both need the target node loaded on the change, and their several writes are one unit only when
 * the client belongs to a transaction.
 */
#include "graph/pendingchange.h"

#include "core/events.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/pending_change.h"

#include <algorithm>

namespace nq::pendingchange {
namespace {

// Gives a node without stored properties the same snapshot as one holding {}, so null against {}
// does not show up as a difference.
nlohmann::json ObjectOrEmpty(const nlohmann::json& j) {
  return j.is_object() ? j : nlohmann::json::object();
}

// Labels as an object of strings: other values of a stored map are left out.
nlohmann::json LabelsObject(const nlohmann::json& j) {
  // For example, {"a": "x", "b": 1} becomes {"a": "x"}, and a value that is not an object becomes
  // {}.
  nlohmann::json out = nlohmann::json::object();
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v;
  }
  return out;
}

namespace gn = data::graphnode;
namespace ge = data::graphedge;

// Only the key's presence counts, whatever its value. Reject takes it as the sign that a change
// was written to the node ahead of review.
constexpr std::string_view kLegacyPendingLabel = "pending_review";

// The ids listed under "draft_edge_ids"; elements that are not UUID text are
// skipped.
std::vector<Uuid> DraftEdgeIDs(const data::PendingChange& c) {
  // A missing or malformed list gives an empty result, which Approve and Reject take as no edges
  // to touch.
  std::vector<Uuid> out;
  if (!c.ChangeDetails.is_object()) return out;
  auto it = c.ChangeDetails.find("draft_edge_ids");
  if (it == c.ChangeDetails.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    if (auto id = Uuid::Parse(v.get<std::string>()); id.ok()) out.push_back(*id);
  }
  return out;
}

bool HasLegacyPendingLabel(const data::GraphNode* n) {
  return n && n->Labels.is_object() && n->Labels.contains(kLegacyPendingLabel);
}

// The labels a snapshot gives, without the legacy review mark; none when
// the snapshot holds no labels object.
std::optional<nlohmann::json> LabelsFromSnapshot(const nlohmann::json& snap) {
  // None and {} mean different things to ApplySnapshot: none leaves the node's labels alone, while
  // {} overwrites them with an empty map.
  auto it = snap.find("labels");
  if (it == snap.end() || !it->is_object()) return std::nullopt;
  nlohmann::json out = LabelsObject(*it);
  out.erase(kLegacyPendingLabel);
  return out;
}

// Writes a snapshot over the node in one update. A key that is absent or of the wrong JSON type
// leaves its field unchanged, while an empty string is written. Properties are handed over whole,
// not merged with the node's own.
Error ApplySnapshot(const data::Client& db, const Context& ctx, const Uuid& node, const nlohmann::json& snap) {
  auto u = db.GraphNode().UpdateOneID(node);
  // The pointer refers into `snap`, so the text is not copied here; null stands for no usable
  // string.
  auto str = [&](const char* key) -> const std::string* {
    auto it = snap.find(key);
    return it != snap.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (const auto* v = str("tlp")) u.SetTLP(*v);
  if (const auto* v = str("semantic_label")) u.SetSemanticLabel(*v);
  if (const auto* v = str("namespace")) u.SetNamespace(*v);
  if (const auto* v = str("note")) u.SetNote(*v);
  if (auto it = snap.find("properties"); it != snap.end() && it->is_object()) u.SetProperties(*it);
  if (auto labels = LabelsFromSnapshot(snap)) u.SetLabels(*labels);
  // A queued archive or restore travels in the after state.
  if (auto it = snap.find("archived"); it != snap.end() && it->is_boolean()) u.SetArchived(it->get<bool>());
  auto saved = u.Save(ctx);
  return saved.ok() ? Error() : saved.error();
}

// Writes the whole label map back from the loaded `n`, so `n` must carry the node's current
// labels. A node without the mark costs no write.
Error ClearLegacyPendingLabel(const data::Client& db, const Context& ctx, const data::GraphNode& n) {
  if (!HasLegacyPendingLabel(&n)) return Error();
  nlohmann::json labels = n.Labels;
  labels.erase(kLegacyPendingLabel);
  auto saved = db.GraphNode().UpdateOneID(n.ID).SetLabels(labels).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "clearing legacy pending_review label on " + n.ID.String() + ": ");
  return Error();
}

// Equal when both encode to the same JSON text (object keys sorted).
bool JsonEqual(const nlohmann::json& a, const nlohmann::json& b) {
  // Comparing text is stricter than comparing JSON values: 1 and 1.0 encode differently and so
  // count as unequal. dump() throws on text that is not valid UTF-8; that also counts as unequal,
  // so the field is reported as changed.
  try {
    return a.dump() == b.dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The "before" keys that differ from the node; stops at the first when
// `first_only`.
std::vector<std::string> Differences(const data::PendingChange& change, const data::GraphNode* current,
                                     bool first_only) {
  std::vector<std::string> out;
  if (!current) return out;
  auto before = SnapshotFromDetails(change, "before");
  if (!before) return out;
  // The dereference relies on the null check above, since SnapshotNode gives none only for a null
  // node.
  const nlohmann::json now = *SnapshotNode(current);
  for (const auto& [k, v] : before->items()) {
    auto it = now.find(k);
    // A key the node's snapshot lacks compares as null. With "before" {"tlp": "green", "note":
    // "a"} and a node at "amber" with note "a", only "tlp" is reported.
    if (JsonEqual(v, it == now.end() ? nlohmann::json() : *it)) continue;
    out.push_back(k);
    if (first_only) break;
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> SnapshotNode(const data::GraphNode* node) {
  if (!node) return std::nullopt;
  // Differences compares these keys with a stored "before", so renaming one here makes changes
  // already queued under the old name look stale.
  return nlohmann::json{{"tlp", node->TLP},
                        {"properties", ObjectOrEmpty(node->Properties)},
                        {"labels", LabelsObject(node->Labels)},
                        {"semantic_label", node->SemanticLabel},
                        {"namespace", node->Namespace},
                        {"note", node->Note}};
}

nlohmann::json ChangeDetails(const QueueInput& in) {
  nlohmann::json d = nlohmann::json::object();
  d["type_name"] = in.target ? in.target->TypeName : std::string();
  // An absent state is stored as null, which SnapshotFromDetails later reads as no snapshot.
  d["after"] = in.after ? *in.after : nlohmann::json();
  if (in.before) d["before"] = *in.before;
  if (!in.draft_edge_ids.empty()) d["draft_edge_ids"] = in.draft_edge_ids;
  return d;
}

// Requires `in.target` to be set, as it is dereferenced unchecked; Queue has tested it by the time
// it calls.
void AnnounceQueued(events::Hub* hub, const data::PendingChange& change, const QueueInput& in) {
  events::Publish(hub, "pending_change_queued",
                  nlohmann::json{{"id", change.ID.String()},
                                 {"cluster_id", in.cluster_id.String()},
                                 {"target_node_id", in.target->ID.String()},
                                 {"change_type", in.change_type}},
                  in.tenant_id);
}

Result<std::shared_ptr<data::PendingChange>> Queue(const data::Client& db, events::Hub* hub, const Context& ctx,
                                                   const QueueInput& in) {
  if (!in.target) return NewError("queueing pending change: nil target node");
  if (in.cluster_id.IsNil()) return NewError("queueing pending change: nil cluster id");
  auto b = db.PendingChange().Create().SetChangeType(in.change_type).SetChangeDetails(ChangeDetails(in))
               .SetReviewStatus("pending").SetTargetNodeID(in.target->ID).SetClusterID(in.cluster_id);
  if (!in.actor_id.IsNil()) b.SetActorID(in.actor_id);
  auto saved = b.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "recording pending change: ");
  // Event and notification follow the successful save, so a failed write announces nothing.
  AnnounceQueued(hub, **saved, in);
  // Does not depend on the hub: a notifier that is set runs here even when the event is left to
  // the caller. It returns nothing, so its outcome cannot alter the result.
  if (in.notify_owners) {
    in.notify_owners(ctx, db, in.change_type + ": " + in.target->SemanticLabel, in.cluster_id, in.actor_id);
  }
  return saved;
}

std::optional<nlohmann::json> SnapshotFromDetails(const data::PendingChange& change, std::string_view key) {
  if (!change.ChangeDetails.is_object()) return std::nullopt;
  auto it = change.ChangeDetails.find(key);
  if (it == change.ChangeDetails.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// One difference settles the answer, so the comparison stops there; StaleFields goes through all
// the keys.
bool IsStale(const data::PendingChange& change, const data::GraphNode* current) {
  return !Differences(change, current, true).empty();
}

std::vector<std::string> StaleFields(const data::PendingChange& change, const data::GraphNode* current) {
  return Differences(change, current, false);
}

// Edges are published before the node is handled, and the first failing write ends the call with
// its error.
Error Approve(const data::Client& db, const Context& ctx, const data::PendingChange& change) {
  const auto& node = change.Edges.TargetNode;
  if (!node) return NewError("approving pending change " + change.ID.String() + ": target node not loaded");
  if (auto edges = DraftEdgeIDs(change); !edges.empty()) {
    auto n = db.GraphEdge().Update().Where(ge::ID.In(edges)).SetDraft(false).Save(ctx);
    if (!n.ok()) return Wrap(n.error(), "publishing draft edges for change " + change.ID.String() + ": ");
  }
  // For these two types the node itself is the proposal, so a stored "after" is not applied.
  if (change.ChangeType == "create_node" || change.ChangeType == "add_to_cluster") {
    auto saved = db.GraphNode().UpdateOneID(node->ID).SetDraft(false).Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "publishing draft node " + node->ID.String() + ": ");
  } else if (auto after = SnapshotFromDetails(change, "after")) {
    if (Error e = ApplySnapshot(db, ctx, node->ID, *after)) {
      return Wrap(e, "applying approved change to node " + node->ID.String() + ": ");
    }
    return Error();
  }
  // Reached once a draft node is published, and also by other change types that hold no "after"
  // object; for those, removing the mark is the only write to the node.
  return ClearLegacyPendingLabel(db, ctx, *node);
}

Result<bool> Reject(const data::Client& db, const Context& ctx, const data::PendingChange& change) {
  const auto& node = change.Edges.TargetNode;
  // Unlike in Approve, an unloaded node is not an error: the call returns before touching the
  // listed edges.
  if (!node) return false;
  if (auto edges = DraftEdgeIDs(change); !edges.empty()) {
    // The draft condition spares listed edges that have been published since the change was
    // queued.
    auto n = db.GraphEdge().Delete().Where(ge::ID.In(edges)).Where(ge::Draft(true)).Exec(ctx);
    if (!n.ok()) return Wrap(n.error(), "deleting draft edges for change " + change.ID.String() + ": ");
  }
  const std::string id = node->ID.String();
  if (change.ChangeType == "create_node") {
    // A node that is no longer a draft has already been published, so it is neither archived nor
    // stripped of its edges.
    if (!node->Draft) return false;
    auto saved = db.GraphNode().UpdateOneID(node->ID).SetArchived(true).Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "retiring rejected draft node " + id + ": ");
    // An edge can name the node at either end, hence one delete per side. These deletes have no
    // draft condition, so published edges of the node go too.
    for (auto side : {ge::FromNode.HasWith({gn::ID(node->ID)}), ge::ToNode.HasWith({gn::ID(node->ID)})}) {
      auto n = db.GraphEdge().Delete().Where(side).Exec(ctx);
      if (!n.ok()) return Wrap(n.error(), "deleting draft node edges for " + id + ": ");
    }
    return true;
  }
  if (change.ChangeType == "add_to_cluster") {
    if (Error e = ClearLegacyPendingLabel(db, ctx, *node)) return e;
    return false;
  }
  auto before = SnapshotFromDetails(change, "before");
  // Without the mark the proposal was never written to the node, so there is nothing to restore
  // and "before" is left unused.
  if (!before || !HasLegacyPendingLabel(node.get())) return false;
  if (Error e = ApplySnapshot(db, ctx, node->ID, *before)) {
    return Wrap(e, "reverting legacy applied change on node " + id + ": ");
  }
  // Labels from the snapshot are written without the mark; only a snapshot
  // without labels leaves the node's own (with the mark) to clear.
  if (!LabelsFromSnapshot(*before)) {
    if (Error e = ClearLegacyPendingLabel(db, ctx, *node)) return e;
  }
  return true;
}

}  // namespace nq::pendingchange
