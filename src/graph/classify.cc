/*
 * Decides from the database whether an actor may edit a graph node. ClassifyNodeForActor first
 * tries the cheap ways out (exempt actor, open mode, no clusters), then loads the ownership
 * records of the clusters FormedClusters finds and leaves the verdict to Decide. BootstrapOwner
 * creates the first such record for a cluster. Failed reads of a tenant or user fall back to a
 * default, while failed reads of edges or ownership records are returned as errors.
 */
#include "graph/classify.h"

#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"

#include <algorithm>

namespace nq::clusterown {
namespace ge = data::graphedge;
namespace gn = data::graphnode;
namespace co = data::clusterownership;

std::string EffectiveMode(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  if (tenant.IsNil()) return std::string(kModeOpen);
  auto t = db.Tenant().Get(ctx, tenant);
  if (!t.ok()) return std::string(kModeOpen);
  return std::string(NormalizeMode((*t)->DefaultClusterMode));
}

bool IsActorAdmin(const Context& ctx, const data::Client& db, const Uuid& user) {
  if (user.IsNil()) return false;
  auto u = db.User().Get(ctx, user);
  if (!u.ok()) return false;
  // Both roles must match for an operator: "org_admin" under another role type gives no exemption.
  return (*u)->RoleType == "admin" || ((*u)->RoleType == "operator" && (*u)->OrgRole == "org_admin");
}

Result<std::vector<Uuid>> FormedClusters(const Context& ctx, const data::Client& db, const Uuid& node) {
  auto edges = db.GraphEdge()
                   .Query()
                   .Where(ge::TypeName("forms"))
                   .Where(ge::Or({ge::FromNode.HasWith({gn::ID(node)}), ge::ToNode.HasWith({gn::ID(node)})}))
                   .With(ge::FromNode)
                   .With(ge::ToNode)
                   .All(ctx);
  if (!edges.ok()) return edges.error();
  std::vector<Uuid> out;
  for (const auto& e : *edges) {
    for (const auto& end : {e->Edges.FromNode, e->Edges.ToNode}) {
      // Looking at both ends covers either direction, and the id test drops the node itself when
      // it is a cluster too. Two edges to the same cluster list it twice, which does not matter to
      // the id filter in ClassifyNodeForActor.
      if (end && end->TypeName == "cluster" && end->ID != node) out.push_back(end->ID);
    }
  }
  return out;
}

Result<EditDecision> ClassifyNodeForActor(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                          const Uuid& node, const Uuid& actor) {
  // Each early return below gives Allow with the nil cluster and saves the queries after it.
  if (actor.IsNil() || IsActorAdmin(ctx, db, actor)) return EditDecision{};
  const std::string mode = EffectiveMode(ctx, db, tenant);
  if (mode == kModeOpen) return EditDecision{};
  auto formed = FormedClusters(ctx, db, node);
  if (!formed.ok()) return formed.error();
  const std::vector<Uuid>& candidates = *formed;
  if (candidates.empty()) return EditDecision{};
  auto rows = db.ClusterOwnership()
                  .Query()
                  .Where(co::Cluster.HasWith({gn::ID.In(candidates)}))
                  .With(co::OwnerUsers)
                  .With(co::OwnerGroup, [](data::UserGroupQuery& q) { q.With(data::usergroup::Members); })
                  .With(co::Cluster)
                  .All(ctx);
  if (!rows.ok()) return rows.error();
  // A cluster without an ownership record restricts nobody.
  if (rows->empty()) return EditDecision{};
  std::vector<Ownership> records;
  for (const auto& r : *rows) {
    Ownership o;
    // The cluster id is what a refusal or review names, so the query loads that edge as well as
    // the owners. The group's admin is not loaded, as Decide does not use it.
    if (r->Edges.Cluster) o.cluster_id = r->Edges.Cluster->ID;
    for (const auto& u : r->Edges.OwnerUsers) o.owner_users.push_back(u->ID);
    if (r->Edges.OwnerGroup) {
      OwnerGroup g;
      for (const auto& m : r->Edges.OwnerGroup->Edges.Members) g.members.push_back(m->ID);
      o.owner_group = std::move(g);
    }
    records.push_back(std::move(o));
  }
  // With "members-only" and records for A, which the actor owns, and B, which they do not, the
  // answer is Deny with B. The query sets no order, so among several unowned clusters the one
  // named depends on how the rows arrive.
  return Decide(mode, records, actor);
}

Result<Uuid> BootstrapOwner(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& owner,
                            const Uuid& cluster) {
  // The nil id here and below means that nothing was created; it is not an error.
  if (owner.IsNil() || cluster.IsNil()) return Uuid();
  if (EffectiveMode(ctx, db, tenant) == kModeOpen) return Uuid();
  auto exists = db.ClusterOwnership().Query().Where(co::Cluster.HasWith({gn::ID(cluster)})).Exist(ctx);
  if (!exists.ok()) return exists.error();
  if (*exists) return Uuid();
  auto made = db.ClusterOwnership().Create().SetClusterID(cluster).AddOwnerUserIDs({owner}).Save(ctx);
  if (!made.ok()) return made.error();
  return (*made)->ID;
}

}  // namespace nq::clusterown
