/*
 * Writes and reads inbox rows. The fan-outs share one pattern: return on a nil id, resolve who
 * should hear, then call Create once per recipient, so a failed row is logged and the loop moves
 * on. Followers are chosen by comparing ranks and by a read check; owners come from the cluster's
 * ownership record or the consortium's owner tenant. The owner paths do not filter out the actor
 * themselves but rely on Create to do so.
 */
#include "accounts/notifications/notify.h"

#include "core/kvlog.h"
#include "core/time.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/cluster_follow.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/notification.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"

#include <algorithm>

namespace nq::accounts::notify {
namespace {

constexpr int kDefaultInboxLimit = 50;

// Turns a nil id into an absent optional, so the SetNillable setters in Create leave the column
// unset instead of storing the text of a nil id.
std::optional<std::string> RefOf(const Uuid& id) {
  if (id.IsNil()) return std::nullopt;
  return id.String();
}

void Warn(std::string_view msg, std::string_view key, std::string value, const Error& err) {
  kvlog::Warn(msg, {{key, std::move(value)}, {"err", err.Message()}});
}

// Owner users, then owner-group members, then the group's administrator; nil
// ids dropped, each user once.
std::vector<Uuid> OwnershipRecipients(const data::ClusterOwnership& own) {
  // The linear search, in place of a set, keeps the order in which owners were found; an owner
  // user who is also the group's administrator stays at the first position.
  std::vector<Uuid> out;
  auto add = [&out](const Uuid& id) {
    if (!id.IsNil() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& u : own.Edges.OwnerUsers) add(u->ID);
  if (const auto& g = own.Edges.OwnerGroup) {
    for (const auto& m : g->Edges.Members) add(m->ID);
    if (g->Edges.Admin) add(g->Edges.Admin->ID);
  }
  return out;
}

}  // namespace

// A follow receives an activity when its rank is at least the activity's. An unknown level ranks
// 0, below each known kind, and so receives nothing.
int FollowLevelRank(std::string_view level) {
  if (level == "insights") return 1;
  if (level == "detections") return 2;
  if (level == "nodes") return 3;
  return 0;
}

// Goes through FollowLevelRank so that the numbers live in one place; 0 makes the fan-out send
// nothing.
int ActivityKindRank(std::string_view kind) {
  if (kind == kKindClusterInsight) return FollowLevelRank("insights");
  if (kind == kKindClusterDetection) return FollowLevelRank("detections");
  if (kind == kKindClusterNode) return FollowLevelRank("nodes");
  return 0;
}

Error Create(const Context& ctx, const data::Client& db, const NewNotification& n) {
  // A skipped notification returns the empty Error, which the fan-outs read as success, so no
  // warning is logged for it.
  if (n.recipient.IsNil() || n.recipient == n.actor) return Error();
  return db.Notification()
      .Create()
      .SetTenantRef(n.tenant.String())
      .SetRecipientUserRef(n.recipient.String())
      .SetNillableActorUserRef(RefOf(n.actor))
      .SetCategory(n.category)
      .SetKind(n.kind)
      .SetNillableSubjectRef(RefOf(n.subject))
      .SetNillableClusterRef(RefOf(n.cluster))
      .SetMessage(n.message)
      .Exec(ctx);
}

Result<std::vector<std::shared_ptr<data::Notification>>> ListUnread(const Context& ctx, const data::Client& db,
                                                                     const Uuid& recipient, int limit) {
  if (limit < 1) limit = kDefaultInboxLimit;
  return db.Notification()
      .Query()
      .Where({data::notification::RecipientUserRef.EQ(recipient.String()), data::notification::ReadAt.IsNil()})
      .Order(data::notification::CreatedAt.Desc())
      .Limit(limit)
      .All(ctx);
}

Error MarkAllRead(const Context& ctx, const data::Client& db, const Uuid& recipient) {
  // The condition on ReadAt keeps the stored times of rows that were read earlier.
  return db.Notification()
      .Update()
      .Where({data::notification::RecipientUserRef.EQ(recipient.String()), data::notification::ReadAt.IsNil()})
      .SetReadAt(Time::Now().UTC())
      .Exec(ctx);
}

Result<int64_t> MarkRead(const Context& ctx, const data::Client& db, const Uuid& recipient, const Uuid& id) {
  // Ownership is enforced by the recipient condition inside the same update, so no separate load
  // is needed. ReadAt is not tested, so a second call moves the time forward.
  return db.Notification()
      .Update()
      .Where({data::notification::ID(id), data::notification::RecipientUserRef.EQ(recipient.String())})
      .SetReadAt(Time::Now().UTC())
      .Save(ctx);
}

Result<std::shared_ptr<data::GraphNode>> LoadNodeForAccess(const Context& ctx, const data::Client& db,
                                                           const Uuid& id) {
  // Both edges have to be requested here: FanoutToClusterFollowers compares Edges.Org and hands
  // the same node on to can_read.
  return db.GraphNode()
      .Query()
      .Where(data::graphnode::ID(id))
      .With(data::graphnode::Org)
      .With(data::graphnode::Consortium)
      .Only(ctx);
}

void FanoutToClusterFollowers(const Context& ctx, const data::Client& db, std::string_view kind,
                              const std::string& message, const Uuid& cluster, const Uuid& actor,
                              const Uuid& subject, NodeReadCheck can_read) {
  const int want = ActivityKindRank(kind);
  // Has to come before the rank test below: with want at 0, even a follow of unknown level would
  // pass it.
  if (want == 0 || cluster.IsNil()) return;
  auto follows = db.ClusterFollow().Query().Where(data::clusterfollow::ClusterRef.EQ(cluster.String())).All(ctx);
  if (!follows.ok()) {
    Warn("notify: list cluster followers failed", "cluster", cluster.String(), follows.error());
    return;
  }
  // A follower who lost read access to the cluster (a consortium left, a
  // clearance lowered) hears nothing more about it. A cluster that is gone
  // reaches its followers as before: there is nothing left to hide.
  std::shared_ptr<data::GraphNode> node;
  if (auto loaded = LoadNodeForAccess(ctx, db, cluster); loaded.ok()) {
    node = *loaded;
  } else if (!data::IsNotFound(loaded.error())) {
    // After any other load error the read check cannot be made, so nobody is notified rather than
    // everyone.
    Warn("notify: list cluster followers failed", "cluster", cluster.String(), loaded.error());
    return;
  }
  for (const auto& f : *follows) {
    // A "detections" follow (2) receives "cluster_insight" (1) and "cluster_detection" (2) but not
    // "cluster_node" (3).
    if (FollowLevelRank(f->Level) < want) continue;
    auto follower = Uuid::Parse(f->UserRef);
    if (!follower.ok() || *follower == actor) continue;
    auto tenant = Uuid::Parse(f->TenantRef);
    // A follow whose tenant equals the cluster's org skips the user look-up and can_read. One with
    // another or an unparsable tenant goes through both, as does every follow of a cluster without
    // an org. With node null, nobody is checked.
    if (node && !(node->Edges.Org && tenant.ok() && node->Edges.Org->ID == *tenant)) {
      auto user = db.User().Query().Where({data::user::ID(*follower)}).With(data::user::Tenant).Only(ctx);
      if (!user.ok()) continue;
      // The check takes the user's present tenant, not the one stored on the follow; a user
      // without a tenant is checked with a nil id. A check that fails counts as a refusal.
      const Uuid reader_tenant = (*user)->Edges.Tenant ? (*user)->Edges.Tenant->ID : Uuid();
      auto readable = can_read(ctx, db, *node, reader_tenant, (*user)->TLP);
      if (!readable.ok() || !*readable) continue;
    }
    NewNotification n{tenant.ok() ? *tenant : Uuid(), *follower, actor, std::string(kCategoryActivity),
                      std::string(kind), subject, cluster, message};
    if (Error e = Create(ctx, db, n)) {
      Warn("notify: write follow activity failed", "recipient", follower->String(), e);
    }
  }
}

void NotifyClusterChangeOwners(const Context& ctx, const data::Client& db, const std::string& message,
                               const Uuid& cluster, const Uuid& actor) {
  if (cluster.IsNil()) return;
  auto own = db.ClusterOwnership()
                 .Query()
                 .Where(data::clusterownership::Cluster.HasWith({data::graphnode::ID(cluster)}))
                 .With(data::clusterownership::OwnerUsers)
                 .With(data::clusterownership::OwnerGroup,
                       [](data::UserGroupQuery& q) { q.With(data::usergroup::Members).With(data::usergroup::Admin); })
                 .Only(ctx);
  if (!own.ok()) {
    // A cluster without an ownership record is an ordinary case and ends quietly; only other
    // errors are logged.
    if (!data::IsNotFound(own.error())) {
      Warn("notify: resolve cluster owner failed", "cluster", cluster.String(), own.error());
    }
    return;
  }
  const std::vector<Uuid> recipients = OwnershipRecipients(**own);
  if (recipients.empty()) return;
  // Stays nil when the node cannot be loaded or has no org; the owners are notified all the same.
  Uuid tenant;
  if (auto node = db.GraphNode().Query().Where(data::graphnode::ID(cluster)).With(data::graphnode::Org).Only(ctx);
      node.ok() && (*node)->Edges.Org) {
    tenant = (*node)->Edges.Org->ID;
  }
  for (const Uuid& r : recipients) {
    NewNotification n{tenant, r, actor, std::string(kCategoryAction), std::string(kKindClusterChange),
                      cluster, cluster, message};
    if (Error e = Create(ctx, db, n)) Warn("notify: write cluster_change failed", "recipient", r.String(), e);
  }
}

void NotifyConsortiumJoinOwners(const Context& ctx, const data::Client& db, const std::string& message,
                                const Uuid& consortium, const Uuid& actor) {
  if (consortium.IsNil()) return;
  namespace cm = data::consortiummembership;
  // The zero time in RevokedAt stands for a membership that is not revoked, so a former owner is
  // not matched.
  auto owner = db.ConsortiumMembership()
                   .Query()
                   .Where({cm::Consortium.HasWith({data::consortium::ID(consortium)}), cm::Role.EQ("owner"),
                           cm::RevokedAt.EQ(Time())})
                   .With(cm::Tenant)
                   .Only(ctx);
  if (!owner.ok()) {
    if (!data::IsNotFound(owner.error())) {
      Warn("notify: resolve consortium owner failed", "consortium", consortium.String(), owner.error());
    }
    return;
  }
  if (!(*owner)->Edges.Tenant) return;
  const Uuid tenant = (*owner)->Edges.Tenant->ID;
  // Administrators are picked by the user's OrgRole alone; role assignments are not consulted.
  auto admins = db.User()
                    .Query()
                    .Where({data::user::Tenant.HasWith({data::tenant::ID(tenant)}), data::user::OrgRole.EQ("org_admin")})
                    .All(ctx);
  if (!admins.ok()) {
    Warn("notify: list consortium owner admins failed", "tenant", tenant.String(), admins.error());
    return;
  }
  for (const auto& u : *admins) {
    // The consortium is the subject and the cluster is nil, which Create leaves unset. The tenant
    // is the owner's, since the recipients belong to it.
    NewNotification n{tenant, u->ID, actor, std::string(kCategoryAction), std::string(kKindConsortiumJoin),
                      consortium, Uuid(), message};
    if (Error e = Create(ctx, db, n)) Warn("notify: write consortium_join failed", "recipient", u->ID.String(), e);
  }
}

}  // namespace nq::accounts::notify
