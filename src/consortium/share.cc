/*
 * Carries one node from the request to share it to either a staged entry in the outbox or a stored
 * share request, and builds the JSON texts that describe a node to other members.
 * ShareNodeViaBroker drives the screening: LoadOwnNode, then the TLP test, then
 * ResolveShareApproval, and nothing is written until all three have answered. The payload builders
 * work from a node already loaded and touch no database. No state is kept here between calls; it
 * lives in the database behind `fed.db` and in the outbox passed in.
 */
#include "consortium/share.h"

#include "core/logger.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium_share_request.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user_group.h"
#include "graph/classify.h"
#include "graph/labels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <vector>

namespace nq::consortium {
namespace {
namespace gn = data::graphnode;
namespace co = data::clusterownership;

// Labels that do not parse yield an empty map, so a share goes out without labels instead of
// failing.
std::map<std::string, std::string> LabelPairs(const data::GraphNode& n) {
  auto m = labels::Map::FromJson(n.Labels);
  return m.ok() ? m->pairs() : std::map<std::string, std::string>{};
}

// Anything but a JSON object, null included, becomes {}, so the payload's properties are always an
// object. UnsignedShareObject writes null in the same case.
nlohmann::json PropertiesObject(const data::GraphNode& n) {
  return n.Properties.is_object() ? nlohmann::json(n.Properties) : nlohmann::json::object();
}

ShareOutcome Outcome(const char* status) {
  ShareOutcome out;
  out.status = status;
  return out;
}

}  // namespace

Result<ShareApproval> ResolveShareApproval(const Context& ctx, const data::Client& db, const Uuid& node,
                                           const Uuid& tenant) {
  auto formed = clusterown::FormedClusters(ctx, db, node);
  if (!formed.ok()) return Wrap(formed.error(), "loading forms edges: ");
  std::vector<Uuid> candidates;  // each once, in the order found
  for (const Uuid& c : *formed) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
  }
  // A node that forms part of no cluster needs no approval, and the ownership query is skipped.
  if (candidates.empty()) return ShareApproval{};
  // Sorting by creation time and then id makes the choice below repeatable: with several foreign
  // owners, the oldest ownership wins, and equal times are settled by id.
  auto owns = db.ClusterOwnership()
                  .Query()
                  .Where(co::Enforced(true))
                  .Where(co::Cluster.HasWith({gn::ID.In(candidates)}))
                  .With(co::Cluster)
                  .With(co::OwnerGroup, [](data::UserGroupQuery& g) { g.With(data::usergroup::Tenant); })
                  .Order(co::CreatedAt.Asc())
                  .Order(co::ID.Asc())
                  .All(ctx);
  if (!owns.ok()) return Wrap(owns.error(), "loading cluster ownerships: ");
  for (const auto& o : *owns) {
    const auto& group = o->Edges.OwnerGroup;
    // Ownerships without a group or tenant gate nothing, and the tenant's own are passed over
    // without ending the search. If the tenant owns cluster A and another tenant owns cluster B, a
    // node in both still needs approval for B.
    if (!group || !group->Edges.Tenant || group->Edges.Tenant->ID == tenant) continue;
    ShareApproval a;
    a.needs_approval = true;
    if (o->Edges.Cluster) a.cluster_id = o->Edges.Cluster->ID;
    a.owner_tenant_id = group->Edges.Tenant->ID;
    return a;
  }
  return ShareApproval{};
}

Result<std::shared_ptr<data::GraphNode>> LoadOwnNode(const Context& ctx, const data::Client& db, const Uuid& node,
                                                     const Uuid& tenant) {
  // The tenant is part of the query, so another tenant's node gives the same not-found error as an
  // id that does not exist.
  return db.GraphNode().Query().Where(gn::ID(node)).Where(gn::Org.HasWith({data::tenant::ID(tenant)})).Only(ctx);
}

Result<std::string> SharedNodePayload(const data::GraphNode& node, const std::string& status) {
  SharePayload p;
  p.node_type_name = node.TypeName;
  p.node_id = node.ID;
  p.properties = PropertiesObject(node);
  p.labels = LabelPairs(node);
  p.semantic_label = node.SemanticLabel;
  p.tlp = node.TLP;
  p.status = status;
  return ToJSON(p);
}

Result<std::string> RetractionPayload(const data::GraphNode& node, const std::string& reason) {
  SharePayload p;
  p.node_type_name = node.TypeName;
  p.node_id = node.ID;
  p.tlp = node.TLP;
  p.status = "retracted";
  p.retraction_reason = reason;
  return ToJSON(p);
}

Result<std::string> UnsignedShareObject(const data::GraphNode& node, const Uuid& consortium, const Uuid& sender,
                                        const std::string& status) {
  // nlohmann::json keeps its keys in alphabetical order.
  nlohmann::json o = nlohmann::json::object();
  // Labels go out as stored, without the parsing LabelPairs does; a value that is not an object
  // becomes null.
  o["labels"] = node.Labels.is_object() ? nlohmann::json(node.Labels) : nlohmann::json();
  o["node_id"] = node.ID.String();
  o["node_type_name"] = node.TypeName;
  o["properties"] = node.Properties.is_object() ? nlohmann::json(node.Properties) : nlohmann::json();
  o["semantic_label"] = node.SemanticLabel;
  o["source_consortium_id"] = consortium.String();
  o["source_tenant_id"] = sender.String();
  o["status"] = status;
  o["tlp"] = node.TLP;
  // dump() throws on strings that are not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return NewError(ErrorKind::kInternal, std::string("encoding share object: ") + e.what());
  }
}

Result<Uuid> StageNodeShare(const Context& ctx, const PeerOutbox& outbox, const Federation& fed,
                            const Uuid& consortium, const Uuid& sender, const data::GraphNode& node,
                            const std::optional<Uuid>& id) {
  return outbox.StageShare(ctx, *fed.db, fed, consortium, sender, node, id);
}

Result<ShareOutcome> ShareNodeViaBroker(const Context& ctx, const Federation& fed, const PeerOutbox& outbox,
                                        const Uuid& consortium, const Uuid& tenant, const Uuid& node,
                                        const Uuid& user, const std::optional<Uuid>& id) {
  auto row = LoadOwnNode(ctx, *fed.db, node, tenant);
  if (!row.ok()) {
    // Skips are successful results, so callers must read `status` as well as test ok(). Other load
    // errors are returned as failures.
    if (data::IsNotFound(row.error())) return Outcome(kShareSkippedNotOwned);
    return Wrap(row.error(), "loading node for share: ");
  }
  if ((*row)->TLP == "red") return Outcome(kShareSkippedTLPRed);
  auto approval = ResolveShareApproval(ctx, *fed.db, node, tenant);
  if (!approval.ok()) return Wrap(approval.error(), "resolving cluster approval: ");
  if (!approval->needs_approval) {
    // `id` matters only on this path; a share request takes its id from the saved row.
    auto pending = StageNodeShare(ctx, outbox, fed, consortium, tenant, **row, id);
    if (!pending.ok()) return pending.error();
    ShareOutcome out = Outcome(kShareStaged);
    out.pending_id = *pending;
    return out;
  }
  // Expiry is added in nanoseconds: 24 * 7 = 168 hours, or 604,800 seconds, becomes
  // 604,800,000,000,000.
  auto create = fed.db->ConsortiumShareRequest()
                    .Create()
                    .SetRequesterTenantID(tenant.String())
                    .SetNodeID(node.String())
                    .SetClusterID(approval->cluster_id.String())
                    .SetConsortiumID(consortium.String())
                    .SetRequestStatus("pending")
                    .SetExpiresAt(Time::Now().Add(std::chrono::nanoseconds(kShareRequestLifetime).count()));
  // With a nil user the request is stored without a requesting user.
  if (!user.IsNil()) create.SetRequestedByID(user);
  auto req = create.Save(ctx);
  if (!req.ok()) return Wrap(req.error(), "creating share request: ");
  ShareOutcome out = Outcome(kShareAwaitingApproval);
  out.approval_id = (*req)->ID;
  out.cluster_id = approval->cluster_id;
  out.cluster_owner = approval->owner_tenant_id.String();
  out.expires_at = (*req)->ExpiresAt;
  return out;
}

std::string UndoUntil(std::chrono::seconds window) {
  const Time at = Time::Now().Add(std::chrono::duration_cast<std::chrono::nanoseconds>(window).count());
  // The offset is looked up for the deadline itself, not for now, so a window that crosses a
  // daylight-saving change shows the offset in force when it ends.
  const time_t secs = static_cast<time_t>(at.Unix());
  struct tm local {};
  localtime_r(&secs, &local);
  // Truncating to 1,000,000,000 ns drops the fraction, so 12:00:05.9 is reported as 12:00:05. At
  // two hours ahead of UTC, tm_gmtoff is 7200.
  return at.Truncate(1000000000).In(static_cast<int32_t>(local.tm_gmtoff)).RFC3339();
}

// The update goes by id alone with no tenant filter, so ownership must be settled before the call.
// Status and archived flag change in the same save.
Error MarkRetracted(const Context& ctx, const data::Client& db, const Uuid& node) {
  auto saved = db.GraphNode().UpdateOneID(node).SetStatus("retracted").SetArchived(true).Save(ctx);
  return saved.ok() ? Error() : saved.error();
}

}  // namespace nq::consortium
