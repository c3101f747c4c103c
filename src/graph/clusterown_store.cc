/*
 * Looks up the governing mode and keeps the ownership records of clusters. BootstrapOwner and
 * ReplaceOwnership both write under the lock named by ClusterLock, so changes to one cluster's
 * record run one after the other. EagerOwners, ToOwnership and Recipients serve the reading side:
 * load the owners, turn them into the plain form that Decide takes, or list whom to tell.
 */
#include "graph/clusterown_store.h"

#include "data/errors.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"
#include "graph/txlock.h"

#include <algorithm>

namespace nq::clusterown {
namespace co = data::clusterownership;

namespace {

// The view points to a constant and not into the tenant record, so it stays valid after `t` is
// gone.
std::string_view ModeOfTenant(const data::Client& db, const Context& ctx, const Uuid& tenant_id) {
  if (tenant_id.IsNil()) return kModeOpen;
  auto t = db.Tenant().Get(ctx, tenant_id);
  if (!t.ok()) return kModeOpen;
  return NormalizeMode((*t)->DefaultClusterMode);
}

// Writers of the same cluster must build the same name to exclude each other; other clusters get
// other names.
std::string ClusterLock(const Uuid& cluster) { return "cluster_ownerships:" + cluster.String(); }

}  // namespace

std::string_view EffectiveMode(const data::Client& db, const Context& ctx, const Uuid& tenant_id) {
  return ModeOfTenant(db, ctx, tenant_id);
}

std::string_view EffectiveModeForCluster(const data::Client& db, const Context& ctx, const Uuid& node_id) {
  if (node_id.IsNil()) return kModeOpen;
  auto node = db.GraphNode().Get(ctx, node_id);
  if (!node.ok()) return kModeOpen;
  // The node's organisation id serves as the tenant id. A node without one is governed as "open".
  auto org = (*node)->FkGraphNodeOrg();
  return org ? ModeOfTenant(db, ctx, *org) : kModeOpen;
}

bool IsActorAdmin(const data::Client& db, const Context& ctx, const Uuid& user_id) {
  if (user_id.IsNil()) return false;
  auto u = db.User().Get(ctx, user_id);
  if (!u.ok()) return false;
  return (*u)->RoleType == "admin" || ((*u)->RoleType == "operator" && (*u)->OrgRole == "org_admin");
}

// Loads neither the cluster nor the group's admin. On a record loaded with just these edges,
// ToOwnership leaves cluster_id nil and admin empty.
data::ClusterOwnershipQuery& EagerOwners(data::ClusterOwnershipQuery& q) {
  return q.With(co::OwnerUsers).With(co::OwnerGroup, [](data::UserGroupQuery& g) { g.With(data::usergroup::Members); });
}

Ownership ToOwnership(const data::ClusterOwnership& r) {
  Ownership out;
  if (r.Edges.Cluster) out.cluster_id = r.Edges.Cluster->ID;
  for (const auto& u : r.Edges.OwnerUsers) out.owner_users.push_back(u->ID);
  if (r.Edges.OwnerGroup) {
    OwnerGroup g;
    for (const auto& m : r.Edges.OwnerGroup->Edges.Members) g.members.push_back(m->ID);
    if (r.Edges.OwnerGroup->Edges.Admin) g.admin = r.Edges.OwnerGroup->Edges.Admin->ID;
    out.owner_group = std::move(g);
  }
  return out;
}

std::vector<Uuid> Recipients(const data::ClusterOwnership* r) {
  std::vector<Uuid> out;
  if (!r) return out;
  // Keeps the first place of each id. Owner users A and B, members B and C and admin A give A, B,
  // C.
  auto take = [&](const Uuid& id) {
    if (!id.IsNil() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& u : r->Edges.OwnerUsers) take(u->ID);
  if (const auto& g = r->Edges.OwnerGroup) {
    for (const auto& m : g->Edges.Members) take(m->ID);
    if (g->Edges.Admin) take(g->Edges.Admin->ID);
  }
  return out;
}

Result<Uuid> BootstrapOwner(const data::Client& db, const Context& ctx, const Uuid& tenant_id,
                            const Uuid& owner_user_id, const Uuid& cluster_node_id) {
  if (owner_user_id.IsNil() || cluster_node_id.IsNil()) return Uuid();
  // Checked before the lock, so an open tenant costs no transaction.
  if (EffectiveMode(db, ctx, tenant_id) == kModeOpen) return Uuid();
  Uuid made;
  Error err = graph::InLockedTx(db, ctx, ClusterLock(cluster_node_id), [&](data::Tx& tx) -> Error {
    // The check sits inside the lock together with the create. Outside it, two calls at once could
    // both find no record and each make one.
    auto exists = tx.ClusterOwnership().Query().Where(co::Cluster.HasWith({data::graphnode::ID(cluster_node_id)}))
                      .Exist(ctx);
    if (!exists.ok()) return exists.error();
    if (*exists) return {};
    auto r = tx.ClusterOwnership().Create().SetClusterID(cluster_node_id).AddOwnerUserIDs({owner_user_id}).Save(ctx);
    if (!r.ok()) return r.error();
    made = (*r)->ID;
    return {};
  });
  if (err) return err;
  return made;
}

Result<std::shared_ptr<data::ClusterOwnership>> ReplaceOwnership(const data::Client& db, const Context& ctx,
                                                                 const Uuid& cluster_node_id,
                                                                 const OwnershipInput& in) {
  std::vector<Uuid> users;
  for (const auto& u : in.users) {
    // Drops repeated users, keeping the order: A, B, A becomes A, B.
    if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
  }
  std::shared_ptr<data::ClusterOwnership> out;
  Error err = graph::InLockedTx(db, ctx, ClusterLock(cluster_node_id), [&](data::Tx& tx) -> Error {
    // Removes whatever records the cluster has, so that the one created next is the only one. Both
    // steps share one transaction.
    auto gone = tx.ClusterOwnership().Delete()
                    .Where(co::Cluster.HasWith({data::graphnode::ID(cluster_node_id)}))
                    .Exec(ctx);
    if (!gone.ok()) return Wrap(gone.error(), "deleting ownership records: ");
    auto b = tx.ClusterOwnership().Create().SetClusterID(cluster_node_id).SetEnforced(in.enforced);
    // With no users and no group the record has no owners, and Decide then treats every actor as a
    // non-owner.
    if (!users.empty()) b.AddOwnerUserIDs(users);
    if (in.group) b.SetOwnerGroupID(*in.group);
    auto r = b.Save(ctx);
    if (!r.ok()) return Wrap(r.error(), "creating ownership record: ");
    out = *r;
    return {};
  });
  if (err) return err;
  // The record was made through the transaction, which is over by now, so it is unwrapped before
  // the caller gets it. `out` is set here, because each path that leaves it null returned an
  // error.
  out->Unwrap();
  return out;
}

}  // namespace nq::clusterown
