// Sharing insights into consortia and the node cascade.
#include "insight/consortium_share.h"

#include "consortium/membership.h"
#include "consortium/share.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "insight/insight.h"
#include "insight/query.h"
#include "nqql/parse.h"

#include <functional>
#include <unordered_set>

namespace nq::insight {

namespace {

Result<InsightPtr> FindOwnAnyLevel(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  return db.Insight().Query().Where({ins::ID(id), OwnedBy(tenant)}).Only(ctx);
}

}  // namespace

const Error& ErrRedNotShared() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "TLP RED nodes cannot be shared across consortiums");
  return e;
}

nlohmann::ordered_json ToJSON(const CascadeResult& r) {
  nlohmann::ordered_json j = {{"nodes_total", r.total},
                              {"nodes_shared", r.shared},
                              {"nodes_awaiting_approval", r.awaiting_approval},
                              {"nodes_skipped", r.skipped},
                              {"nodes_failed", r.failed}};
  if (!r.failure_messages.empty()) j["failure_messages"] = r.failure_messages;
  if (r.query_unavailable) j["query_unavailable"] = true;
  return j;
}

Error ShareToConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                        const Uuid& id, const Uuid& consortium) {
  auto found = FindOwnAnyLevel(ctx, db, tenant, id);
  if (!found.ok()) return Wrap(found.error(), "finding insight for share: ");
  auto member = consortium::CheckMembership(ctx, db, consortium, tenant);
  if (!member.ok()) return member.error();
  if (!*member) return Invalid("consortium_id", "caller tenant is not an active member of this consortium");
  if ((*found)->TLP == kTLPRed) return ErrRedNotShared();
  if (Error e = db.Insight().UpdateOneID(id).SetConsortiumID(consortium).SetUpdatedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "setting consortium on insight: ");
  }
  WriteAuditLog(ctx, db, "share_consortium", actor, tenant, id);
  return Error();
}

Error UnshareFromConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                            const Uuid& id) {
  auto found = FindOwnAnyLevel(ctx, db, tenant, id);
  if (!found.ok()) return Wrap(found.error(), "finding insight for unshare: ");
  if (Error e = db.Insight().UpdateOneID(id).ClearConsortium().SetUpdatedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "clearing consortium on insight: ");
  }
  WriteAuditLog(ctx, db, "unshare_consortium", actor, tenant, id);
  return Error();
}

void CascadeNodes(const Context& ctx, const CascadeDeps& d, const std::vector<std::shared_ptr<data::GraphNode>>& nodes,
                  CascadeResult& r, const Uuid& consortium, const Uuid& tenant, const Uuid& actor) {
  std::unordered_set<Uuid> seen;
  seen.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (!n || n->ID.IsNil() || seen.count(n->ID)) continue;
    if (seen.size() == kCascadeMaxNodes) {
      r.failure_messages.push_back("cascade stopped after " + std::to_string(kCascadeMaxNodes) + " nodes");
      return;
    }
    seen.insert(n->ID);
    ++r.total;
    auto out = consortium::ShareNodeViaBroker(ctx, d.fed, d.outbox, consortium, tenant, n->ID, actor);
    if (!out.ok()) {
      ++r.failed;
      r.failure_messages.push_back("node " + n->ID.String() + ": " + out.error().Message());
    } else if (out->status == consortium::kShareStaged) {
      ++r.shared;
    } else if (out->status == consortium::kShareAwaitingApproval) {
      ++r.awaiting_approval;
    } else {
      ++r.skipped;
    }
  }
}

Result<CascadeResult> CascadeShareGraph(const Context& ctx, const data::Client& db, const CascadeDeps& d,
                                        const Uuid& id, const Uuid& tenant, const Uuid& consortium,
                                        const Uuid& actor) {
  auto got = db.Insight().Query().Where({ins::ID(id)}).Only(ctx);
  if (!got.ok()) return Wrap(got.error(), "loading insight for cascade: ");
  CascadeResult r;
  const std::string& query = (*got)->Query;
  if (query.empty()) {
    r.query_unavailable = true;
    return r;
  }
  auto unavailable = [&r](const Error& e) {
    r.query_unavailable = true;
    r.failure_messages.push_back("query did not execute: " + e.Message());
    return r;
  };
  auto doc = nqql::Parse(query);
  if (!doc.ok()) return unavailable(doc.error());
  nqql::Caller caller;
  caller.tenant = tenant;
  caller.actor = actor;
  caller.clearance = d.clearance;
  caller.may_write = false;
  caller.bounds = d.bounds;
  // One more than the cascade offers, so that a longer answer is seen.
  caller.bounds.max_rows = kCascadeMaxNodes + 1;
  auto [qctx, cancel] = WithTimeout(ctx, d.bounds.timeout);
  auto g = nqql::ExecuteWithParams(qctx, db, *doc, caller, nqql::Params());
  cancel();
  if (!g.ok()) return unavailable(g.error());
  CascadeNodes(ctx, d, g->Nodes, r, consortium, tenant, actor);
  return r;
}

}  // namespace nq::insight
