// Cluster merge, unmerge and overlap handlers.
#include "core/reqbody.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/merge.h"
#include "graph/node_store.h"
#include "api/graph/handlers.h"
#include "api/graph/views.h"
#include "http/errors.h"

namespace nq::graph::rest {
namespace {

// Answers the HTTP requests that merge two clusters, undo a merge and measure the overlap of two
// clusters. Each handler resolves the caller and tenant, then the path id, then the second id if
// it takes one, and stops at the first failure, so the graph calls get parsed ids only. Errors
// from those calls pass through one shared mapping to a status and a text.
struct MergeClusterInput {
  std::string target_id;
};
NQ_BODY(MergeClusterInput, NQ_FIELD(target_id))

// The answer to a failed merge, unmerge or overlap; `what` names the step in
// the text of an unexpected failure, whose cause is logged, not shown.
Error MergeError(const Error& err, const char* what) {
  if (err.Is(ErrNodeNotFound())) return http::Fail(404, "cluster not found");
  if (err.Is(ErrUnsupportedNodeType())) return http::Fail(400, "node is not a cluster");
  // Sends the text of the matched error constant, not of err, so wording added around it stays out
  // of the answer. The ownership case below sends err's own text.
  for (const Error* e : {&ErrCannotMergeSelf(), &ErrClusterArchived(), &ErrNoMergeToUndo()}) {
    if (err.Is(*e)) return http::Fail(400, e->Message());
  }
  if (err.Is(ErrOwnershipForbids())) return http::Fail(403, err.Message());
  return http::ServerFail(std::string("failed to ") + what, err);
}

}  // namespace

Error MergeCluster(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  MergeClusterInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto target = Uuid::Parse(in.target_id);
  if (!target.ok()) return http::Fail(400, "invalid or missing target_id");
  // Path id first, body target second: both are Uuids, so swapping them would still compile but
  // exchange their roles.
  auto r = MergeClusters(c.RequestContext(), *s.db, who->user->ID, who->tenant->ID, *id, *target);
  if (!r.ok()) return MergeError(r.error(), "merge cluster");
  return SendJSON(c, 200, ToJSON(*r));
}

Error UnmergeCluster(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  // Qualified because the plain name would find this handler first.
  auto r = graph::UnmergeCluster(c.RequestContext(), *s.db, who->user->ID, who->tenant->ID, *id);
  if (!r.ok()) return MergeError(r.error(), "unmerge cluster");
  return SendJSON(c, 200, ToJSON(*r));
}

Error ClusterOverlap(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  auto other = Uuid::Parse(c.Query("other"));
  if (!other.ok()) return http::Fail(400, "invalid or missing other");
  // Takes the tenant but no acting user, unlike merge and unmerge.
  auto r = graph::ClusterOverlap(c.RequestContext(), *s.db, who->tenant->ID, *id, *other);
  if (!r.ok()) return MergeError(r.error(), "compute cluster overlap");
  return SendJSON(c, 200, ToJSON(*r));
}

}  // namespace nq::graph::rest
