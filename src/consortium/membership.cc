/*
 * Answers membership and ownership questions straight from the membership rows. A zero time in a
 * row means "not yet": a zero JoinedAt is a request still waiting, a zero RevokedAt a membership
 * not revoked. Most functions put that test into the query; ActiveConsortiumIDs and
 * CheckMembershipDuring finish it in code. Nothing is kept between calls.
 */
#include "consortium/membership.h"

#include "data/gen/cluster.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user_group.h"

#include <algorithm>

namespace nq::consortium {
namespace cm = data::consortiummembership;

namespace {

// The shared start of the present-time tests on one tenant. It returns the query unrun, so that
// CheckOwnership can add the role before asking.
data::ConsortiumMembershipQuery ActiveRows(const data::Client& db, const Uuid& consortium, const Uuid& tenant) {
  return db.ConsortiumMembership().Query().Where(
      {cm::Consortium.HasWith({data::consortium::ID(consortium)}), cm::Tenant.HasWith({data::tenant::ID(tenant)}),
       cm::RevokedAt.EQ(Time()), cm::JoinedAt.NEQ(Time())});
}

}  // namespace

Result<bool> CheckMembership(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant) {
  auto found = ActiveRows(db, consortium, tenant).Exist(ctx);
  if (!found.ok()) return Wrap(found.error(), "checking consortium membership: ");
  return *found;
}

Result<std::vector<Uuid>> ActiveMemberTenants(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                              const std::vector<Uuid>* among) {
  auto q = db.ConsortiumMembership().Query().Where({cm::Consortium.HasWith({data::consortium::ID(consortium)}),
                                                    cm::RevokedAt.EQ(Time()), cm::JoinedAt.NEQ(Time())});
  // A null `among` means no restriction; otherwise the filter joins the query already built.
  if (among) q.Where(cm::Tenant.HasWith({data::tenant::ID.In(*among)}));
  auto rows = q.All(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<Uuid> out;
  out.reserve(rows->size());
  for (const auto& m : *rows) {
    // A row without a tenant key is left out, so the result can be shorter than the rows read.
    if (auto t = m->FkConsortiumMembershipTenant()) out.push_back(*t);
  }
  return out;
}

Result<bool> CheckOwnership(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant) {
  auto found = ActiveRows(db, consortium, tenant).Where(cm::Role.EQ("owner")).Exist(ctx);
  if (!found.ok()) return Wrap(found.error(), "checking consortium ownership: ");
  return *found;
}

// Reads revoked rows too, since a membership that has ended may still cover the asked time. One
// row must meet all the conditions by itself: role, joining and revocation are not combined across
// rows.
Result<bool> CheckMembershipDuring(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                   const Uuid& tenant, const Time& from, const Time& to, bool as_owner) {
  auto rows = db.ConsortiumMembership().Query()
                  .Where({cm::Consortium.HasWith({data::consortium::ID(consortium)}),
                          cm::Tenant.HasWith({data::tenant::ID(tenant)}), cm::JoinedAt.NEQ(Time())})
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "checking consortium membership: ");
  for (const auto& m : *rows) {
    if (as_owner && m->Role != "owner") continue;
    if (m->JoinedAt > to) continue;
    // The start counts and the end does not. Joined at 10 and revoked at 20, a row matches [5, 10]
    // and [19, 19] but neither [20, 20] nor [5, 9].
    if (!m->RevokedAt.IsZero() && !(m->RevokedAt > from)) continue;
    return true;
  }
  return false;
}

Result<std::vector<Uuid>> ActiveConsortiumIDs(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto rows = db.ConsortiumMembership().Query().Where(cm::Tenant.HasWith({data::tenant::ID(tenant)})).All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing active consortium memberships: ");
  // The consortium's key column of each joined, unrevoked membership: no
  // consortium rows are read (a membership of a deleted consortium has none).
  std::vector<Uuid> ids;
  for (const auto& m : *rows) {
    const auto id = m->FkConsortiumMemberships();
    if (m->JoinedAt.IsZero() || !m->RevokedAt.IsZero() || !id) continue;
    // Two active rows for one consortium give its id once, at the place of the first.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

Result<std::vector<Uuid>> ActiveConsortiumIDsForTenant(const Context& ctx, const data::Client& db,
                                                       const Uuid& tenant) {
  auto rows = db.ConsortiumMembership()
                  .Query()
                  .Where({cm::Tenant.HasWith({data::tenant::ID(tenant)}), cm::RevokedAt.EQ(Time()),
                          cm::JoinedAt.NEQ(Time())})
                  .With(cm::Consortium)
                  .All(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<Uuid> ids;
  for (const auto& m : *rows) {
    // The id comes from the loaded consortium, not from the row's key, so a key that leads to no
    // consortium yields nothing. ActiveConsortiumIDs would still list it.
    if (m->Edges.Consortium) ids.push_back(m->Edges.Consortium->ID);
  }
  return ids;
}

// Two lookups in turn: a cluster record of the tenant settles it, otherwise the ownership of a
// cluster node decides. An error of the second lookup reaches the caller; an error of the first
// does not.
Result<bool> IsCallerClusterOwner(const Context& ctx, const data::Client& db, const Uuid& cluster, const Uuid& tenant) {
  auto record = db.Cluster()
                    .Query()
                    .Where({data::cluster::ID(cluster), data::cluster::Tenant.HasWith({data::tenant::ID(tenant)})})
                    .Exist(ctx);
  if (record.ok() && *record) return true;
  // A failed first look is not an answer: the id may name a cluster node.
  return db.ClusterOwnership()
      .Query()
      .Where({data::clusterownership::Cluster.HasWith({data::graphnode::ID(cluster)}),
              data::clusterownership::OwnerGroup.HasWith(
                  {data::usergroup::Tenant.HasWith({data::tenant::ID(tenant)})})})
      .Exist(ctx);
}

graph::Memberships GraphMemberships() { return {&CheckMembership, &ActiveConsortiumIDs}; }

}  // namespace nq::consortium
