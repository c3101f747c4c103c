#include "graph/pendingchange.h"

#include "core/events.h"
#include "data/gen/graph_node.h"
#include "data/gen/pending_change.h"

namespace nq::pendingchange {
namespace {

nlohmann::json ObjectOrEmpty(const nlohmann::json& j) {
  return j.is_object() ? j : nlohmann::json::object();
}

// Labels as an object of strings: other values of a stored map are left out.
nlohmann::json LabelsObject(const nlohmann::json& j) {
  nlohmann::json out = nlohmann::json::object();
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v;
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> SnapshotNode(const data::GraphNode* node) {
  if (!node) return std::nullopt;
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
  d["after"] = in.after ? *in.after : nlohmann::json();
  if (in.before) d["before"] = *in.before;
  if (!in.draft_edge_ids.empty()) d["draft_edge_ids"] = in.draft_edge_ids;
  return d;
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
  events::Publish(hub, "pending_change_queued",
                  nlohmann::json{{"id", (*saved)->ID.String()},
                                 {"cluster_id", in.cluster_id.String()},
                                 {"target_node_id", in.target->ID.String()},
                                 {"change_type", in.change_type}},
                  in.tenant_id);
  return saved;
}

}  // namespace nq::pendingchange
