/*
 * Links a node or an edge to one consortium, or removes the link, through a single shared routine.
 * Each route fills a Target with its names, its TLP:RED rule and two callbacks, one that finds the
 * row for the owning tenant and one that writes the link. Share then checks ownership, membership
 * and TLP in that order, writes the link, and records the change in the audit log. A nil
 * consortium id stands for "no link" from the checks through to the callbacks.
 */
#include "api/graph/share.h"

#include "api/graph/handlers.h"
#include "api/graph/views.h"
#include "consortium/membership.h"
#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/audit.h"
#include "http/errors.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nq::graph::rest {
namespace {

// An empty id is a valid request: it removes the link.
struct ShareInput {
  std::string consortium_id;
};
NQ_BODY_FIELDS(ShareInput, consortium_id)

// What differs between the node and the edge route.
struct Target {
  const char* what;  // "node" or "edge"
  const char* resource_type;
  // Whether a TLP:RED row is refused a consortium, as the consortium's own
  // share route refuses it: other organisations' members read what is linked.
  bool refuses_red;
  // The TLP of the row `id` when the tenant owns it; nullopt when it does not.
  std::function<Result<std::optional<std::string>>(const Context&, const data::Client&, const Uuid& id,
                                                   const Uuid& tenant)>
      owned;
  // Sets (nil: clears) the row's consortium.
  std::function<Error(const Context&, const data::Client&, const Uuid& id, const Uuid& consortium)> link;
};

Error Share(http::Ctx& c, const Services& s, const Target& t) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  ShareInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const Context& ctx = c.RequestContext();
  const Uuid tenant = who->tenant->ID;
  // Two layers of outcome: the Result fails when the read fails (500), while a good Result holding
  // nullopt means the tenant owns no such row (404).
  auto owned = t.owned(ctx, *s.db, *id, tenant);
  if (!owned.ok()) return http::ServerFail(std::string("failed to load ") + t.what, owned.error());
  // One text covers both a missing row and another tenant's row, so the answer does not reveal
  // which it was.
  if (!owned->has_value()) return http::Fail(404, std::string(t.what) + " not found or not yours to share");
  // Stays nil when the body names no consortium; the link callback and the audit action both read
  // that as an unshare.
  Uuid consortium;
  if (!in.consortium_id.empty()) {
    auto parsed = Uuid::Parse(in.consortium_id);
    if (!parsed.ok()) return http::Fail(400, "invalid consortium_id");
    // Membership is checked for the tenant, not the user, and only when linking, so a tenant that
    // has left a consortium can still clear its link.
    auto member = consortium::CheckMembership(ctx, *s.db, *parsed, tenant);
    if (!member.ok()) return http::ServerFail("failed to verify consortium membership", member.error());
    if (!*member) return http::Fail(403, "your org is not a member of that consortium");
    // Also inside the linking branch: a node whose TLP was raised to red after sharing can still
    // be unshared. The comparison is exact, so only the lowercase "red" matches.
    if (t.refuses_red && **owned == "red") return http::Fail(422, "TLP RED nodes cannot be shared across consortiums");
    consortium = *parsed;
  }
  if (Error e = t.link(ctx, *s.db, *id, consortium)) return http::ServerFail("failed to update share", e);
  const nlohmann::json payload = {{"consortium_id", in.consortium_id}};
  // Written only after the link has been saved, so a failed update leaves no audit entry. The
  // payload keeps the id as the caller sent it, which is empty for an unshare.
  WriteAuditLog(*s.db, consortium.IsNil() ? "unshare" : "share", t.resource_type, who->user->ID, tenant, *id,
                payload.dump());
  return SendJSON(c, 200, nlohmann::ordered_json{{"shared_consortium_id", in.consortium_id}});
}

// The node and edge builders return different result types; this drops the saved row and keeps
// only the error, so that both fit Target::link.
template <class R>
Error Saved(const R& r) {
  return r.ok() ? Error() : r.error();
}

// The TLP of the row `query` finds, nullopt when it finds none.
template <class Q>
Result<std::optional<std::string>> OwnedTLP(Q query, const Context& ctx) {
  // Only not found becomes nullopt; any other error, including whatever else Only reports, is
  // passed up and ends as a 500.
  auto row = query.Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return std::optional<std::string>();
    return row.error();
  }
  return std::optional<std::string>((*row)->TLP);
}

}  // namespace

Error ShareNode(http::Ctx& c, const Services& s) {
  namespace gn = data::graphnode;
  const Target node{
      "node", "graph_node", true,
      [](const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant) {
        // The row must match the id and also have an org edge to this tenant. This is the
        // ownership check; the link callback below updates by id alone and relies on it having
        // run.
        return OwnedTLP(db.GraphNode().Query().Where(gn::ID(id)).Where(gn::Org.HasWith({data::tenant::ID(tenant)})), ctx);
      },
      [](const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& consortium) {
        auto u = db.GraphNode().UpdateOneID(id);
        // Clearing is a separate call, so a nil id is never stored as if it were a consortium.
        if (consortium.IsNil()) return Saved(u.ClearConsortium().Save(ctx));
        return Saved(u.SetConsortiumID(consortium).Save(ctx));
      }};
  return Share(c, s, node);
}

Error ShareEdge(http::Ctx& c, const Services& s) {
  namespace ge = data::graphedge;
  // With false here, the edge's TLP is still read, since its presence proves ownership, but its
  // value is not consulted: a red edge can be linked.
  const Target edge{
      "edge", "graph_edge", false,
      [](const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant) {
        return OwnedTLP(db.GraphEdge().Query().Where(ge::ID(id)).Where(ge::Org.HasWith({data::tenant::ID(tenant)})), ctx);
      },
      [](const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& consortium) {
        auto u = db.GraphEdge().UpdateOneID(id);
        if (consortium.IsNil()) return Saved(u.ClearConsortium().Save(ctx));
        return Saved(u.SetConsortiumID(consortium).Save(ctx));
      }};
  return Share(c, s, edge);
}

}  // namespace nq::graph::rest
