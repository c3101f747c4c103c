#include "api/graph/pending_changes.h"

#include "accounts/org/roles.h"
#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_signature.h"
#include "data/gen/pending_change.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/intercept.h"
#include "graph/clusterown_store.h"
#include "graph/pendingchange.h"
#include "api/graph/handlers.h"
#include "api/graph/views.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/auth.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::graph::rest {
namespace {

namespace pc = data::pendingchange;
namespace gn = data::graphnode;
namespace co = data::clusterownership;

constexpr const char* kNotOwner = "you do not own the cluster for this pending change";

struct RejectInput {
  std::string reason;
};
NQ_BODY_FIELDS(RejectInput, reason)

bool IsOwnerOfAny(const std::vector<std::shared_ptr<data::ClusterOwnership>>& rows, const Uuid& user) {
  for (const auto& r : rows) {
    const clusterown::Ownership o = clusterown::ToOwnership(*r);
    if (clusterown::IsOwner(&o, user)) return true;
  }
  return false;
}

// The clusters of the tenant whose pending changes the caller reviews: every
// owned cluster for a cluster administrator, else those it owns.
Result<std::vector<Uuid>> OwnedClusterIDsForTenant(const Services& s, const Context& ctx, const data::User& caller,
                                                   const Uuid& tenant) {
  auto q = s.db->ClusterOwnership().Query()
               .Where(co::Cluster.HasWith({gn::Org.HasWith({data::tenant::ID(tenant)})}))
               .With(co::Cluster);
  auto rows = clusterown::EagerOwners(q).All(ctx);
  if (!rows.ok()) return rows.error();
  const bool admin = accounts::IsClusterAdminUser(caller);
  std::vector<Uuid> out;
  for (const auto& r : *rows) {
    if (!r->Edges.Cluster) continue;
    const clusterown::Ownership o = clusterown::ToOwnership(*r);
    if (admin || clusterown::IsOwner(&o, caller.ID)) out.push_back(r->Edges.Cluster->ID);
  }
  return out;
}

// Passes (no error) when the caller may decide the change; otherwise the
// answer that ends the request.
Error RequireClusterOwner(const Services& s, const Context& ctx, const Caller& who, const data::PendingChange& ch) {
  if (!ch.Edges.Cluster) return http::Fail(500, "pending change missing cluster edge");
  const Uuid cluster = ch.Edges.Cluster->ID;
  auto mine = s.db->GraphNode().Query()
                  .Where({gn::ID(cluster), gn::Org.HasWith({data::tenant::ID(who.tenant->ID)})})
                  .Exist(ctx);
  if (!mine.ok()) return http::ServerFail("failed to verify cluster ownership", mine.error());
  if (!*mine) return http::Fail(403, kNotOwner);
  if (accounts::IsClusterAdminUser(*who.user)) return Error();
  auto q = s.db->ClusterOwnership().Query().Where(co::Cluster.HasWith({gn::ID(cluster)}));
  auto rows = clusterown::EagerOwners(q).All(ctx);
  if (!rows.ok()) return http::ServerFail("failed to verify cluster ownership", rows.error());
  if (!IsOwnerOfAny(*rows, who.user->ID)) return http::Fail(403, kNotOwner);
  return Error();
}

// The change named by the path, loaded with its target node and cluster
// (drafts visible), after the checks that every decision shares: a caller
// with a tenant, a known change still pending, and a caller who may decide.
Result<std::shared_ptr<data::PendingChange>> ChangeToDecide(http::Ctx& c, const Services& s, const Context& ctx,
                                                            Caller& who) {
  auto caller = CallerAndTenant(c);
  if (!caller) return NoTenantContext();
  who = *caller;
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  auto ch = s.db->PendingChange().Query().Where(pc::ID(*id)).With(pc::TargetNode).With(pc::Cluster).Only(ctx);
  if (!ch.ok()) {
    if (data::IsNotFound(ch.error())) return Error(http::Fail(404, "pending change not found"));
    return Error(http::ServerFail("failed to load pending change", ch.error()));
  }
  if ((*ch)->ReviewStatus != "pending") {
    return Error(http::Fail(409, "already decided").With("review_status", (*ch)->ReviewStatus));
  }
  if (Error e = RequireClusterOwner(s, ctx, who, **ch)) return e;
  return ch;
}

// The answer when a conditional status write found the change no longer
// pending: another reviewer decided it in between.
Error DecidedMeanwhile(const Services& s, const Context& ctx, const Uuid& id) {
  auto now = s.db->PendingChange().Query().Where(pc::ID(id)).Only(ctx);
  std::string status = now.ok() ? (*now)->ReviewStatus : std::string();
  return http::Fail(409, "already decided").With("review_status", status);
}

// Moves the change from "pending" to `status` in one conditional statement;
// false when it was not pending any more.
Result<bool> MarkDecided(const data::Client& db, const Context& ctx, const Uuid& id, const std::string& status,
                         const Uuid& reviewer, const std::string& reason = "") {
  auto u = db.PendingChange().Update().Where(pc::ID(id)).Where(pc::ReviewStatus("pending"))
               .SetReviewStatus(status).SetReviewerID(reviewer);
  if (!reason.empty()) u.SetReason(reason);
  auto n = u.Save(ctx);
  if (!n.ok()) return n.error();
  return *n == 1;
}

Error ListPendingChanges(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const Context ctx = data::intercept::WithDrafts(c.RequestContext());
  auto ids = OwnedClusterIDsForTenant(s, ctx, *who->user, who->tenant->ID);
  if (!ids.ok()) return http::ServerFail("failed to resolve owned clusters", ids.error());
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  if (!ids->empty()) {
    auto rows = s.db->PendingChange().Query()
                    .Where(pc::ReviewStatus("pending"))
                    .Where(pc::Cluster.HasWith({gn::ID.In(*ids)}))
                    .With(pc::TargetNode).With(pc::Cluster).With(pc::Actor)
                    .Order(pc::CreatedAt.Asc()).Order(pc::ID.Asc())
                    .All(ctx);
    if (!rows.ok()) return http::ServerFail("failed to list pending changes", rows.error());
    for (const auto& r : *rows) changes.push_back(r->ToJson());
  }
  const auto count = static_cast<int64_t>(changes.size());
  return SendJSON(c, 200, nlohmann::ordered_json{{"changes", std::move(changes)}, {"count", count}});
}

Error ApprovePendingChange(http::Ctx& c, const Services& s) {
  const Context ctx = data::intercept::WithDrafts(c.RequestContext());
  Caller who;
  auto ch = ChangeToDecide(c, s, ctx, who);
  if (!ch.ok()) return ch.error();
  const auto& change = **ch;
  if (c.Query("force") != "true" && pendingchange::IsStale(change, change.Edges.TargetNode.get())) {
    return http::Fail(409, "the node changed since this was proposed \u2014 approving would overwrite the newer state")
        .With("stale", true)
        .With("stale_fields", pendingchange::StaleFields(change, change.Edges.TargetNode.get()))
        .With("hint", "re-read the node, then approve with ?force=true to apply anyway, or reject and ask for the edit "
                      "to be redone");
  }
  // The status write and the change's writes commit together; the status
  // write only matches a change still pending, so of two reviewers
  // approving at once one applies and the other is told it is decided.
  bool decided_meanwhile = false;
  Error failed = data::WithTx(*s.db, ctx, [&](data::Tx& tx) -> Error {
    data::Client db = tx.GetClient();
    auto marked = MarkDecided(db, ctx, change.ID, "approved", who.user->ID);
    if (!marked.ok()) return http::ServerFail("failed to mark approved", marked.error());
    if (!*marked) {
      decided_meanwhile = true;
      return NewError("already decided");
    }
    if (Error e = pendingchange::Approve(db, ctx, change)) {
      return http::ServerFail("failed to apply the approved change", e);
    }
    return Error();
  });
  if (decided_meanwhile) return DecidedMeanwhile(s, ctx, change.ID);
  if (failed) {
    if (failed.As<http::FailError>()) return failed;
    return http::ServerFail("failed to apply the approved change", failed);
  }
  return SendJSON(c, 200,
                  nlohmann::ordered_json{{"status", "approved"}, {"id", change.ID.String()}, {"applied", true}});
}

// Takes back a signature attachment or detachment that was made at once and
// then rejected. True only when the signature was saved.
bool RevertSignatureChange(const Services& s, const Context& ctx, const data::PendingChange& ch) {
  std::string text;
  if (ch.ChangeDetails.is_object()) {
    auto it = ch.ChangeDetails.find("signature_id");
    if (it != ch.ChangeDetails.end() && it->is_string()) text = it->get<std::string>();
  }
  auto id = Uuid::Parse(text);
  if (!id.ok()) return false;
  auto sig = s.db->GraphSignature().Get(ctx, *id);
  if (!sig.ok()) return false;
  auto u = s.db->GraphSignature().UpdateOneID(*id);
  if (ch.ChangeType == "attach_signature") {
    u.ClearCluster();
  } else {
    if (!ch.Edges.Cluster) return false;
    u.SetClusterID(ch.Edges.Cluster->ID);
  }
  return u.Save(ctx).ok();
}

Error RejectPendingChange(http::Ctx& c, const Services& s) {
  const Context ctx = data::intercept::WithDrafts(c.RequestContext());
  Caller who;
  auto ch = ChangeToDecide(c, s, ctx, who);
  if (!ch.ok()) return ch.error();
  const auto& change = **ch;
  RejectInput in;
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  auto marked = MarkDecided(*s.db, ctx, change.ID, "rejected", who.user->ID, in.reason);
  if (!marked.ok()) return http::ServerFail("failed to mark rejected", marked.error());
  if (!*marked) return DecidedMeanwhile(s, ctx, change.ID);
  bool discarded = false;
  if (change.ChangeType == "attach_signature" || change.ChangeType == "detach_signature") {
    discarded = RevertSignatureChange(s, ctx, change);
  } else {
    auto r = pendingchange::Reject(*s.db, ctx, change);
    if (!r.ok()) return http::ServerFail("failed to discard the rejected change", r.error());
    discarded = *r;
  }
  return SendJSON(c, 200,
                  nlohmann::ordered_json{{"status", "rejected"},
                                         {"id", change.ID.String()},
                                         {"reason", in.reason},
                                         {"discarded", discarded}});
}

}  // namespace

void RegisterPendingChangeRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  // A decision writes the graph: an API key needs graph:write for it (and
  // graph:read to list), as on the graph routes.
  auto scope = [] { return midware::EnforceScopeForMethod("graph:read", "graph:write"); };
  api.Get("/pending-changes/", scope(), Bind(ListPendingChanges, s));
  api.Post("/pending-changes/:id/approve/", scope(), Bind(ApprovePendingChange, s));
  api.Post("/pending-changes/:id/reject/", scope(), Bind(RejectPendingChange, s));
}

}  // namespace nq::graph::rest
