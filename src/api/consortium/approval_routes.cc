// The share requests that wait on a cluster owner: the owner lists them and
// approves (which stages the node's share) or rejects each. A decision moves
// a request out of "pending" in one conditional write, so of two decisions
// arriving together one wins and the other is told the status it met.
#include "api/consortium/handlers.h"
#include "consortium/membership.h"
#include "consortium/share.h"

#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium_share_request.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {
namespace {
namespace csr = data::consortiumsharerequest;

struct RejectInput {
  std::string reason;
};
NQ_BODY_FIELDS(RejectInput, reason)

Error AlreadyDecided(const std::string& status) {
  return http::Fail(409, "approval already decided").With("status", status);
}

// The current status of a request that a conditional write did not match.
Error DecidedMeanwhile(const Context& ctx, const data::Client& db, const Uuid& id) {
  auto now = db.ConsortiumShareRequest().Get(ctx, id);
  return AlreadyDecided(now.ok() ? (*now)->RequestStatus : std::string());
}

// Moves the request from "pending" to `status`; false when it was not
// pending any more.
Result<bool> Decide(const Context& ctx, const data::Client& db, const Uuid& id, const std::string& status,
                    const Uuid& user, const std::string* reason) {
  auto u = db.ConsortiumShareRequest().Update().Where(csr::ID(id)).Where(csr::RequestStatus("pending"))
               .SetRequestStatus(status);
  if (!user.IsNil()) u.SetDecidedByUserID(user.String()).SetDecidedAt(Time::Now());
  if (reason) u.SetReason(*reason);
  auto n = u.Save(ctx);
  if (!n.ok()) return n.error();
  return *n == 1;
}

// The request of the path after the checks both decisions share: a caller
// with a tenant, a known request still pending, on a cluster the caller's
// tenant owns, and (for an approval) not expired.
struct ToDecide {
  Caller who;
  std::shared_ptr<data::ConsortiumShareRequest> req;
};
Result<ToDecide> RequestToDecide(http::Ctx& c, const Services& s, bool approving) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathUuid(c, "id", "invalid approval id");
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  auto req = s.db->ConsortiumShareRequest().Get(ctx, *id);
  if (!req.ok()) {
    if (data::IsNotFound(req.error())) return Error(http::Fail(404, "approval not found"));
    return Error(http::ServerFail("failed to load request", req.error()));
  }
  if ((*req)->RequestStatus != "pending") return AlreadyDecided((*req)->RequestStatus);
  auto cluster = Uuid::Parse((*req)->ClusterID);
  if (!cluster.ok()) return Error(http::Fail(500, "malformed cluster_id on request"));
  auto owner = IsCallerClusterOwner(ctx, *s.db, *cluster, who->tenant->ID);
  if (!owner.ok()) return Error(http::ServerFail("failed to verify cluster ownership", owner.error()));
  if (!*owner) return Error(http::Fail(403, "you do not own the cluster for this request"));
  // Only the cluster's owner moves a request to "expired" too.
  if (approving && Time::Now().Sub((*req)->ExpiresAt) > 0) {
    auto expired = Decide(ctx, *s.db, *id, "expired", Uuid(), nullptr);
    if (expired.ok() && !*expired) return DecidedMeanwhile(ctx, *s.db, *id);
    return Error(http::Fail(410, "approval expired"));
  }
  return ToDecide{*who, *req};
}

}  // namespace

Error ListPendingApprovals(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const Context& ctx = c.RequestContext();
  auto rows = s.db->ConsortiumShareRequest()
                  .Query()
                  .Where(csr::RequestStatus("pending"))
                  .Order(csr::CreatedAt.Asc())
                  .Order(csr::ID.Asc())
                  .All(ctx);
  if (!rows.ok()) return http::ServerFail("failed to query requests", rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) {
    auto cluster = Uuid::Parse(r->ClusterID);
    if (!cluster.ok()) continue;
    auto owner = IsCallerClusterOwner(ctx, *s.db, *cluster, who->tenant->ID);
    if (owner.ok() && *owner) out.push_back(r->ToJson());
  }
  const auto count = static_cast<int64_t>(out.size());
  return SendJSON(c, 200, {{"requests", std::move(out)}, {"count", count}});
}

Error ApproveShareRequest(http::Ctx& c, const Services& s) {
  auto d = RequestToDecide(c, s, true);
  if (!d.ok()) return d.error();
  const Context& ctx = c.RequestContext();
  const data::ConsortiumShareRequest& req = *d->req;
  const Uuid user = d->who.user->ID;
  auto node_id = Uuid::Parse(req.NodeID);
  if (!node_id.ok()) return http::Fail(500, "malformed node_id on request");
  auto requester = Uuid::Parse(req.RequesterTenantID);
  if (!requester.ok()) return http::Fail(500, "malformed requester_tenant_id on request");
  auto consortium = Uuid::Parse(req.ConsortiumID);
  if (!consortium.ok()) return http::Fail(500, "malformed consortium_id on request");
  if (!s.peer_outbox) return http::Fail(503, "share staging not available");
  // The node as the requester holds it; a node that has since turned TLP red
  // is not sent.
  auto node = LoadOwnNode(ctx, *s.db, *node_id, *requester);
  const char* skipped = !node.ok()                ? "node disappeared before dispatch \u2014 skipping share"
                        : (*node)->TLP == "red" ? "node is TLP RED \u2014 skipping share"
                                                : nullptr;
  // The approval's mark and the staged share commit together.
  bool marked = false;
  Uuid pending;
  const char* failed = nullptr;
  Error err = data::WithTx(*s.db, ctx, [&](data::Tx& tx) -> Error {
    const data::Client txdb = tx.GetClient();
    auto m = Decide(ctx, txdb, req.ID, "approved", user, nullptr);
    if (!m.ok()) {
      failed = "failed to mark request approved";
      return m.error();
    }
    marked = *m;
    if (!marked || skipped) return Error();
    Federation fed = Federation::Of(s);
    fed.db = &txdb;
    auto staged = StageNodeShare(ctx, *s.peer_outbox, fed, *consortium, *requester, **node);
    if (!staged.ok()) {
      failed = "failed to stage share";
      return staged.error();
    }
    pending = *staged;
    return Error();
  });
  if (err) return http::ServerFail(failed ? failed : "failed to mark request approved", err);
  if (!marked) return DecidedMeanwhile(ctx, *s.db, req.ID);
  if (skipped) {
    return SendJSON(c, 200,
                    {{"status", "approved"}, {"approval_id", req.ID.String()}, {"approved_by", user.String()},
                     {"note", skipped}});
  }
  return SendJSON(c, 200,
                  {{"status", "approved"},
                   {"approval_id", req.ID.String()},
                   {"approved_by", user.String()},
                   {"pending_id", pending.String()},
                   {"undo_until", UndoUntil(s.peer_outbox->Window())}});
}

Error RejectShareRequest(http::Ctx& c, const Services& s) {
  auto d = RequestToDecide(c, s, false);
  if (!d.ok()) return d.error();
  RejectInput in;
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  const Context& ctx = c.RequestContext();
  const Uuid id = d->req->ID;
  auto marked = Decide(ctx, *s.db, id, "rejected", d->who.user->ID, &in.reason);
  if (!marked.ok()) return http::ServerFail("failed to mark request rejected", marked.error());
  if (!*marked) return DecidedMeanwhile(ctx, *s.db, id);
  return SendJSON(c, 200, {{"status", "rejected"}, {"approval_id", id.String()}, {"reason", in.reason}});
}

}  // namespace nq::consortium
