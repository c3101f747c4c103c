/*
 * Answers the HTTP requests for the unread inbox and for cluster follows, turning failures into a
 * status code with a short text. Each handler first resolves the caller through UserAndTenant and
 * then reads or changes rows picked by that user's ID. The handlers share no state in memory; what
 * one request stores, the next finds in the database behind Services. Follow and ListFollows also
 * put the cluster's node through graph::CanReadNode, because a follow row says nothing about what
 * its owner may read now. RegisterNotificationRoutes ties the handlers to their paths.
 */
#include "api/notifications/notification_routes.h"

#include "api/caller/handler_util.h"
#include "accounts/notifications/notify.h"
#include "consortium/membership.h"
#include "graph/read_access.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/cluster_follow.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_node.h"
#include "data/gen/notification.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

#include <map>

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;

// Row limit ListInbox hands to notify::ListUnread; the request has no parameter to change it.
constexpr int kInboxLimit = 50;

// Who is asking: the user with its loaded edges, and the tenant ID copied out of them so that
// handlers need no further null check on the tenant edge.
struct Caller {
  std::shared_ptr<const data::User> user;
  Uuid tenant;
};

// Passes on SessionUser's own error unchanged. A user without a loaded tenant edge is refused with
// 401 here, before the edge is dereferenced for its ID.
Result<Caller> UserAndTenant(const http::Ctx& c) {
  auto u = SessionUser(c);
  if (!u.ok()) return u.error();
  if (!(*u)->Edges.Tenant) return Error(http::Fail(401, "no tenant context"));
  return Caller{*u, (*u)->Edges.Tenant->ID};
}

Error NoContent(http::Ctx& c) {
  c.Status(204);
  return c.Send("");
}

// Separates "no such follow" from a failed read: a missing row comes back as an ok result holding
// a null pointer, other errors stay errors. Callers therefore test ok() first and the pointer
// second.
Result<std::shared_ptr<data::ClusterFollow>> LoadFollow(const Context& ctx, const data::Client& db, const Uuid& user,
                                                        const Uuid& cluster) {
  auto f = db.ClusterFollow()
               .Query()
               .Where({data::clusterfollow::UserRef.EQ(user.String()),
                       data::clusterfollow::ClusterRef.EQ(cluster.String())})
               .Only(ctx);
  if (!f.ok() && data::IsNotFound(f.error())) return std::shared_ptr<data::ClusterFollow>();
  return f;
}

// The answer's count is the length of the list sent, so it is no total of unread notifications
// once the limit cuts the list.
Error ListInbox(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  auto rows = notify::ListUnread(c.RequestContext(), *s.db, caller->user->ID, kInboxLimit);
  if (!rows.ok()) return http::ServerFail("failed to list notifications", rows.error());
  OJson list = OJson::array();
  for (const auto& n : *rows) list.push_back(n->ToJSON());
  // Taken before the list is moved into the answer; reading the size afterwards would look at a
  // moved-from value.
  const auto count = list.size();
  return SendJSON(c, 200, OJson{{"notifications", std::move(list)}, {"count", count}});
}

Error MarkInboxRead(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  if (Error e = notify::MarkAllRead(c.RequestContext(), *s.db, caller->user->ID)) {
    return http::ServerFail("failed to mark read", e);
  }
  return NoContent(c);
}

// Marks one notification read. The caller's user ID goes to MarkRead together with the
// notification ID, and a result of zero is answered with 404 instead of 204.
Error DismissInbox(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid notification id");
  auto n = notify::MarkRead(c.RequestContext(), *s.db, caller->user->ID, *id);
  if (!n.ok()) return http::ServerFail("failed to dismiss", n.error());
  if (*n == 0) return http::Fail(404, "notification not found");
  return NoContent(c);
}

// Looks at the follow row alone and does not load the cluster. Without a row the answer is still
// 200, with following false and an empty level, so a 404 is not among its results.
Error FollowStatus(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  auto cluster = Uuid::Parse(c.Param("id"));
  if (!cluster.ok()) return http::Fail(400, "invalid cluster id");
  auto f = LoadFollow(c.RequestContext(), *s.db, caller->user->ID, *cluster);
  if (!f.ok()) return http::ServerFail("failed to load follow", f.error());
  return SendJSON(c, 200, OJson{{"following", *f != nullptr}, {"level", *f ? (*f)->Level : ""}});
}

// Optional request body of Follow; an empty level stands for the default one.
struct FollowInput {
  std::string level;
};
NQ_BODY_FIELDS(FollowInput, level)

Error Follow(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  auto cluster = Uuid::Parse(c.Param("id"));
  if (!cluster.ok()) return http::Fail(400, "invalid cluster id");
  FollowInput in;
  // The body may be left out, in which case level keeps its empty initial value and the next line
  // fills in notify::kDefaultFollowLevel. An explicit empty string ends the same way.
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  const std::string level = in.level.empty() ? std::string(notify::kDefaultFollowLevel) : in.level;
  // Rank 0 marks a level that notify does not know. The check comes before the node is loaded and
  // before a row is written, so an unknown level is not stored.
  if (notify::FollowLevelRank(level) == 0) return http::Fail(400, "level must be insights, detections, or nodes");

  const Context& ctx = c.RequestContext();
  const data::Client& db = *s.db;
  auto node = notify::LoadNodeForAccess(ctx, db, *cluster);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return http::Fail(404, "cluster not found");
    return http::ServerFail("failed to load cluster", node.error());
  }
  // A cluster the caller may not read looks like one that does not exist.
  auto readable =
      graph::CanReadNode(ctx, db, consortium::GraphMemberships(), **node, caller->tenant, caller->user->TLP);
  if (!readable.ok()) return http::ServerFail("failed to load cluster", readable.error());
  if (!*readable) return http::Fail(404, "cluster not found");
  // Checked after readability on purpose of order: a node of another type that the caller may not
  // read gets the same 404 as a missing one, and its type is not given away by this 400.
  if ((*node)->TypeName != "cluster") return http::Fail(400, "target is not a cluster");

  // Two first follows at once meet the unique index: the one that loses
  // finds the winner's follow and sets its level instead.
  for (int attempt = 0;; ++attempt) {
    // Read anew on every pass, since the second pass exists to see a row that another request
    // inserted after the first read.
    auto existing = LoadFollow(ctx, db, caller->user->ID, *cluster);
    if (!existing.ok()) return http::ServerFail("failed to load follow", existing.error());
    if (*existing) {
      if (Error e = db.ClusterFollow().UpdateOneID((*existing)->ID).SetLevel(level).Exec(ctx)) {
        return http::ServerFail("failed to update follow", e);
      }
      // Changing an existing follow answers 200, a newly created one 201; the body is the same in
      // both cases.
      return SendJSON(c, 200, OJson{{"following", true}, {"level", level}});
    }
    auto created = db.ClusterFollow()
                       .Create()
                       .SetTenantRef(caller->tenant.String())
                       .SetUserRef(caller->user->ID.String())
                       .SetClusterRef(cluster->String())
                       .SetLevel(level)
                       .Save(ctx);
    if (created.ok()) return SendJSON(c, 201, OJson{{"following", true}, {"level", level}});
    // Allows one retry, and only for a constraint error. Example: pass 0 finds no row, its insert
    // hits the unique index, and pass 1 finds the other request's row and updates it. Should pass
    // 1 have to insert again and fail, attempt is 1 and the error is answered, so the loop ends
    // after two passes at most.
    if (attempt > 0 || !data::IsConstraintError(created.error())) {
      return http::ServerFail("failed to follow cluster", created.error());
    }
  }
}

// Deletes by user and cluster without looking at the number of rows removed, so unfollowing a
// cluster that is not followed also answers 204 and a repeated request does no harm.
Error Unfollow(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  auto cluster = Uuid::Parse(c.Param("id"));
  if (!cluster.ok()) return http::Fail(400, "invalid cluster id");
  auto n = s.db->ClusterFollow()
               .Delete()
               .Where({data::clusterfollow::UserRef.EQ(caller->user->ID.String()),
                       data::clusterfollow::ClusterRef.EQ(cluster->String())})
               .Exec(c.RequestContext());
  if (!n.ok()) return http::ServerFail("failed to unfollow", n.error());
  return NoContent(c);
}

// The name a follow list shows for a cluster node: its semantic label, else
// its "name" property when that is text.
std::string ClusterName(const data::GraphNode& n) {
  if (!n.SemanticLabel.empty()) return n.SemanticLabel;
  if (n.Properties.is_object()) {
    auto it = n.Properties.find("name");
    // The type test has to come before get<std::string>(), which throws on a number, null or other
    // non-text value.
    if (it != n.Properties.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// Works in two steps: it reads the caller's follows, newest first, then looks up the names of
// their clusters and joins the two by ID text. A follow stays in the list even when its cluster is
// gone or no longer readable. With follows of A and B where only A is readable, count is 2 and B's
// cluster_name is empty.
Error ListFollows(http::Ctx& c, const Services& s) {
  auto caller = UserAndTenant(c);
  if (!caller.ok()) return caller.error();
  const Context& ctx = c.RequestContext();
  const data::Client& db = *s.db;
  auto follows = db.ClusterFollow()
                     .Query()
                     .Where(data::clusterfollow::UserRef.EQ(caller->user->ID.String()))
                     .Order(data::clusterfollow::CreatedAt.Desc())
                     .All(ctx);
  if (!follows.ok()) return http::ServerFail("failed to list follows", follows.error());

  std::vector<Uuid> ids;
  for (const auto& f : *follows) {
    // A reference that does not parse as a UUID is left out of the node query, but its follow is
    // still listed, without a name.
    if (auto id = Uuid::Parse(f->ClusterRef); id.ok()) ids.push_back(*id);
  }
  // Names only of clusters the caller can still read; a failed read leaves
  // every name empty.
  std::map<std::string, std::string> names;
  // With no usable ID there is nothing to look up, and the query is skipped.
  if (!ids.empty()) {
    auto nodes = db.GraphNode()
                     .Query()
                     .Where(data::graphnode::ID.In(ids))
                     .With(data::graphnode::Org)
                     .With(data::graphnode::Consortium)
                     .All(ctx);
    if (nodes.ok()) {
      for (const auto& n : *nodes) {
        auto readable =
            graph::CanReadNode(ctx, db, consortium::GraphMemberships(), *n, caller->tenant, caller->user->TLP);
        // An error from the access check counts as not readable, so a name is withheld in doubt
        // and the other names are unaffected.
        if (readable.ok() && *readable) names[n->ID.String()] = ClusterName(*n);
      }
    }
  }
  OJson list = OJson::array();
  for (const auto& f : *follows) {
    // The map's keys are written by Uuid::String(), so a follow finds its name when ClusterRef is
    // stored in that same text form, as Follow does.
    auto it = names.find(f->ClusterRef);
    list.push_back(OJson{{"cluster_ref", f->ClusterRef},
                         {"level", f->Level},
                         {"cluster_name", it == names.end() ? "" : it->second}});
  }
  const auto count = list.size();
  return SendJSON(c, 200, OJson{{"follows", std::move(list)}, {"count", count}});
}

}  // namespace

// The id in an inbox path is a notification's, in a cluster path the cluster's. The fixed segment
// mark-all-read cannot be taken for an id, because it is a POST while inbox/:id/ is a DELETE.
void RegisterNotificationRoutes(http::Router& api, const Services& s) {
  api.Get("/notifications/inbox/", http::Bind(ListInbox, s));
  api.Post("/notifications/inbox/mark-all-read/", http::Bind(MarkInboxRead, s));
  api.Delete("/notifications/inbox/:id/", http::Bind(DismissInbox, s));
  api.Get("/cluster/:id/follow/", http::Bind(FollowStatus, s));
  api.Post("/cluster/:id/follow/", http::Bind(Follow, s));
  api.Delete("/cluster/:id/follow/", http::Bind(Unfollow, s));
  api.Get("/follows/", http::Bind(ListFollows, s));
}

}  // namespace nq::accounts
