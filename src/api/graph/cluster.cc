/*
 * Serves the cluster endpoints, which work on two different kinds of object. The create, list, get
 * and update handlers use rows of the Cluster table, while the ownership handlers take the id of a
 * graph node of type "cluster" and keep its owners in ClusterOwnership. Each handler first settles
 * the caller's tenant, then checks the id against it where the path has one, and only then parses
 * a body or writes. The later queries by id alone rely on that order.
 */
#include "api/graph/cluster.h"

#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/cluster.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"
#include "graph/clusterown_store.h"
#include "api/graph/handlers.h"
#include "api/graph/views.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/auth.h"

#include <optional>
#include <string>
#include <vector>

namespace nq::graph::rest {
namespace {

namespace cl = data::cluster;
namespace co = data::clusterownership;

// Fields missing from the body keep these defaults. The two lists are optional so that List can
// turn an absent one into an empty array.
struct CreateClusterInput {
  std::string name, risk, resource_level, categorization, description;
  bool destructive = false;
  std::optional<std::vector<std::string>> aliases, motivations;
};
NQ_BODY_FIELDS(CreateClusterInput, name, risk, resource_level, categorization, description, destructive, aliases,
               motivations)

struct UpdateClusterInput {
  // An empty optional means the field was not sent and its column stays as it is; a value that is
  // present is written, even an empty string or list.
  std::optional<std::string> name, risk, resource_level, categorization, description;
  std::optional<bool> destructive;
  std::optional<std::vector<std::string>> aliases, motivations;
};
NQ_BODY_FIELDS(UpdateClusterInput, name, risk, resource_level, categorization, description, destructive, aliases,
               motivations)

struct SetOwnershipInput {
  std::string group_id;
  std::vector<std::string> owner_user_ids;
  // Absent counts as false here, so replacing the owners without this field turns enforcement off.
  std::optional<bool> enforced;
};
NQ_BODY_FIELDS(SetOwnershipInput, group_id, owner_user_ids, enforced)

struct ToggleInput {
  // Either field is enough, but ToggleEnforced refuses a body with neither.
  std::optional<bool> enforced;
  std::optional<std::string> mode;
};
NQ_BODY_FIELDS(ToggleInput, enforced, mode)

nlohmann::json List(const std::optional<std::vector<std::string>>& v) {
  // Stores [] rather than null for a missing list, so the column holds an array either way.
  return v ? nlohmann::json(*v) : nlohmann::json::array();
}

// The caller's tenant id, or nothing (401 "no tenant context").
std::optional<Uuid> CallerTenant(const http::Ctx& c) {
  auto who = CallerAndTenant(c);
  if (!who) return std::nullopt;
  return who->tenant->ID;
}

// The tenant's cluster record named by the path, or the answer: 400 for a bad
// id, 404 when there is none, 500/503 ("failed to <step> cluster") otherwise.
Result<std::shared_ptr<data::Cluster>> FindCluster(const Services& s, const http::Ctx& c, const Uuid& tenant,
                                                   Uuid& id, std::string_view step) {
  auto parsed = PathID(c);
  if (!parsed.ok()) return parsed.error();
  // The caller's `id` is set only once the path has parsed; after a 400 it keeps its old value.
  id = *parsed;
  // The tenant is part of the lookup itself, so a cluster of another tenant gives the same 404 as
  // one that does not exist.
  auto r = s.db->Cluster().Query().Where({cl::ID(id), cl::Tenant.HasWith({data::tenant::ID(tenant)})})
      .Only(c.RequestContext());
  if (r.ok()) return r;
  if (data::IsNotFound(r.error())) return Error(http::Fail(404, "not found"));
  return Error(http::ServerFail("failed to " + std::string(step) + " cluster", r.error()));
}

Error CreateCluster(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  CreateClusterInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.name.empty()) return http::Fail(400, "name is required");
  // An empty risk is stored as "unknown"; the other texts are stored as sent, empty or not.
  auto r = s.db->Cluster().Create()
               .SetName(in.name).SetRisk(in.risk.empty() ? "unknown" : in.risk).SetResourceLevel(in.resource_level)
               .SetCategorization(in.categorization).SetDescription(in.description).SetDestructive(in.destructive)
               .SetAliases(List(in.aliases)).SetMotivations(List(in.motivations)).SetTenantID(*tenant)
               .Save(c.RequestContext());
  if (!r.ok()) return http::ServerFail("failed to create cluster", r.error());
  return SendRecord(c, 201, **r);
}

Error ListClusters(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  // The whole set is returned in one answer, with no limit and no order asked of the database.
  auto all = s.db->Cluster().Query().Where(cl::Tenant.HasWith({data::tenant::ID(*tenant)})).All(c.RequestContext());
  if (!all.ok()) return http::ServerFail("failed to list clusters", all.error());
  return SendRecords(c, *all);
}

Error GetCluster(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  Uuid id;
  auto r = FindCluster(s, c, *tenant, id, "get");
  if (!r.ok()) return r.error();
  return SendRecord(c, 200, **r);
}

Error UpdateCluster(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  Uuid id;
  // UpdateOneID below goes by the id alone, so this lookup is what ties the write to the caller's
  // tenant. It also runs before the body is read: a wrong id gives 404 even when the body is
  // malformed.
  auto r = FindCluster(s, c, *tenant, id, "find");
  if (!r.ok()) return r.error();
  UpdateClusterInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto up = s.db->Cluster().UpdateOneID(id);
  // Only the fields that were sent are set: {"risk":"high"} changes the risk and leaves the name,
  // the lists and the rest untouched.
  if (in.name) up.SetName(*in.name);
  if (in.risk) up.SetRisk(*in.risk);
  if (in.resource_level) up.SetResourceLevel(*in.resource_level);
  if (in.categorization) up.SetCategorization(*in.categorization);
  if (in.description) up.SetDescription(*in.description);
  if (in.destructive) up.SetDestructive(*in.destructive);
  if (in.aliases) up.SetAliases(nlohmann::json(*in.aliases));
  if (in.motivations) up.SetMotivations(nlohmann::json(*in.motivations));
  auto saved = up.Save(c.RequestContext());
  if (!saved.ok()) return http::ServerFail("failed to update cluster", saved.error());
  return SendRecord(c, 200, **saved);
}

// ---- ownership of cluster graph nodes ----

// The tenant, the cluster node id and the check that the node is a cluster of
// the tenant: the first three steps of every ownership handler.
struct OwnedCluster {
  Uuid tenant;
  Uuid cluster;
};
// Carries either the two ids or a ready answer that handlers return unchanged: 401 without a
// tenant, 400 for a malformed id, 404 when the check fails.
Result<OwnedCluster> ClusterOfCaller(const http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return Error(http::Fail(400, "invalid cluster id"));
  namespace gn = data::graphnode;
  // All three conditions must hold on the same node, so a node of another type or of another
  // organisation is refused like a missing one.
  auto found = s.db->GraphNode().Query()
                   .Where({gn::ID(*id), gn::TypeName.EQ("cluster"), gn::Org.HasWith({data::tenant::ID(*tenant)})})
                   .Exist(c.RequestContext());
  if (!found.ok() || !*found) return Error(http::Fail(404, "cluster not found"));
  return OwnedCluster{*tenant, *id};
}

// Filters by cluster only, not by tenant, so the id passed in must come from ClusterOfCaller.
data::ClusterOwnershipQuery OwnershipsOf(const Services& s, const Uuid& cluster) {
  return s.db->ClusterOwnership().Query().Where(co::Cluster.HasWith({data::graphnode::ID(cluster)}));
}

// Reads the loaded edge and runs no query: the record must have been fetched with its OwnerUsers,
// or the list comes out empty.
nlohmann::ordered_json Users(const data::ClusterOwnership& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& u : r.Edges.OwnerUsers) out.push_back(u->ToJson());
  return out;
}

nlohmann::ordered_json Group(const data::ClusterOwnership& r) {
  // A default-constructed JSON value is null, which matches the "owner_group" of a cluster without
  // a record.
  return r.Edges.OwnerGroup ? r.Edges.OwnerGroup->ToJson() : nlohmann::ordered_json();
}

// The mode a read shows: a stored mode when it is one of the three, else
// what the flag implies.
std::string ShownMode(const data::ClusterOwnership& r) {
  // For example, an empty stored mode with the flag set is shown as members-only, and with the
  // flag clear as open.
  for (auto m : {clusterown::kModeOpen, clusterown::kModeMembersOnly, clusterown::kModeReviewRequired}) {
    if (r.Mode == m) return r.Mode;
  }
  return std::string(r.Enforced ? clusterown::kModeMembersOnly : clusterown::kModeOpen);
}

Error GetOwnership(http::Ctx& c, const Services& s) {
  auto oc = ClusterOfCaller(c, s);
  if (!oc.ok()) return oc.error();
  // Both edges are loaded with the row because Group and Users read them below.
  auto q = OwnershipsOf(s, oc->cluster).With(co::OwnerGroup).With(co::OwnerUsers);
  auto r = q.Only(c.RequestContext());
  if (!r.ok()) {
    // Having no ownership record is a normal state, not an error: it is answered with 200, no
    // owners and mode open. Other failures are reported as server errors.
    if (!data::IsNotFound(r.error())) return http::ServerFail("failed to get ownership", r.error());
    return SendJSON(c, 200,
                    nlohmann::ordered_json{{"cluster_id", oc->cluster.String()},
                                           {"owner_group", nullptr},
                                           {"owner_users", nlohmann::json::array()},
                                           {"enforced", false},
                                           {"mode", clusterown::kModeOpen}});
  }
  return SendJSON(c, 200,
                  nlohmann::ordered_json{{"cluster_id", oc->cluster.String()},
                                         {"owner_group", Group(**r)},
                                         {"owner_users", Users(**r)},
                                         {"enforced", (*r)->Enforced},
                                         {"mode", ShownMode(**r)}});
}

Error SetOwnership(http::Ctx& c, const Services& s) {
  auto oc = ClusterOfCaller(c, s);
  if (!oc.ok()) return oc.error();
  SetOwnershipInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const auto& ctx = c.RequestContext();
  // The input is filled and checked completely before ReplaceOwnership runs, so a request refused
  // on the way leaves the stored ownership as it was.
  clusterown::OwnershipInput want;
  want.enforced = in.enforced.value_or(false);
  // An empty group_id is treated as absent and leaves `want.group` unset.
  if (!in.group_id.empty()) {
    auto gid = Uuid::Parse(in.group_id);
    if (!gid.ok()) return http::Fail(400, "invalid group_id");
    namespace ug = data::usergroup;
    // The group must belong to the caller's tenant; an id from another tenant answers 404.
    auto g = s.db->UserGroup().Query().Where({ug::ID(*gid), ug::Tenant.HasWith({data::tenant::ID(oc->tenant)})})
                 .Exist(ctx);
    if (!g.ok() || !*g) return http::Fail(404, "group not found");
    want.group = *gid;
  }
  // Ids are checked one at a time, with a query for each, and the first bad one ends the request
  // with its text in the message. Repeated ids are passed on as they came.
  for (const auto& text : in.owner_user_ids) {
    auto uid = Uuid::Parse(text);
    if (!uid.ok()) return http::Fail(400, "invalid owner_user_id: " + text);
    namespace us = data::user;
    auto u = s.db->User().Query().Where({us::ID(*uid), us::Tenant.HasWith({data::tenant::ID(oc->tenant)})})
                 .Exist(ctx);
    if (!u.ok() || !*u) return http::Fail(404, "owner user not found: " + text);
    want.users.push_back(*uid);
  }
  // Ownership needs at least one owner, so a body of {} or one with an empty group_id and an empty
  // list ends here. Removing the owners is the task of DeleteOwnership.
  if (!want.group && want.users.empty()) return http::Fail(400, "must set group_id or owner_user_ids");
  auto made = clusterown::ReplaceOwnership(*s.db, ctx, oc->cluster, want);
  if (!made.ok()) return http::ServerFail("failed to set ownership", made.error());

  // Reads the new record again by its id, this time with its owners, since the answer lists them
  // in full.
  auto q = s.db->ClusterOwnership().Query().Where(co::ID((*made)->ID));
  auto back = clusterown::EagerOwners(q).Only(ctx);
  // The write has already succeeded at this point, so a failed read still answers 200, with the
  // bare record in place of the owner lists.
  if (!back.ok()) return SendRecord(c, 200, **made);
  return SendJSON(c, 200,
                  nlohmann::ordered_json{{"cluster_id", oc->cluster.String()},
                                         {"owner_group", Group(**back)},
                                         {"owner_users", Users(**back)},
                                         {"enforced", (*back)->Enforced}});
}

Error ToggleEnforced(http::Ctx& c, const Services& s) {
  auto oc = ClusterOfCaller(c, s);
  if (!oc.ok()) return oc.error();
  ToggleInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (!in.enforced && !in.mode) return http::Fail(400, "body must set either 'enforced' or 'mode'");
  // An empty mode passes this check and is stored as such; ShownMode then derives the shown mode
  // from the flag.
  if (in.mode && !in.mode->empty() && *in.mode != clusterown::kModeOpen && *in.mode != clusterown::kModeMembersOnly &&
      *in.mode != clusterown::kModeReviewRequired) {
    return http::Fail(400, "mode must be one of 'open', 'members-only', 'review-required'");
  }
  const auto& ctx = c.RequestContext();
  // The owners are not loaded, as only the record's id and its current flag are needed.
  auto r = OwnershipsOf(s, oc->cluster).Only(ctx);
  if (!r.ok()) {
    if (data::IsNotFound(r.error())) return http::Fail(404, "no ownership set for this cluster");
    return http::ServerFail("failed to find ownership", r.error());
  }
  // Starts from the flag sent, or the stored one when only a mode came.
  bool enforced = in.enforced.value_or((*r)->Enforced);
  auto up = s.db->ClusterOwnership().UpdateOneID((*r)->ID);
  // A named mode overrides the flag in the same body: {"enforced":true,"mode":"open"} saves false,
  // and {"enforced":false,"mode":"review-required"} saves true. An empty mode leaves the flag as
  // computed above.
  if (in.mode) {
    up.SetMode(*in.mode);
    if (*in.mode == clusterown::kModeOpen) enforced = false;
    if (*in.mode == clusterown::kModeMembersOnly || *in.mode == clusterown::kModeReviewRequired) enforced = true;
  }
  // Written on every call, so a change of mode and its matching flag are saved in one update.
  up.SetEnforced(enforced);
  auto saved = up.Save(ctx);
  if (!saved.ok()) return http::ServerFail("failed to toggle enforcement", saved.error());
  return SendJSON(c, 200,
                  nlohmann::ordered_json{{"cluster_id", oc->cluster.String()},
                                         {"enforced", (*saved)->Enforced},
                                         {"mode", (*saved)->Mode}});
}

Error DeleteOwnership(http::Ctx& c, const Services& s) {
  auto oc = ClusterOfCaller(c, s);
  if (!oc.ok()) return oc.error();
  auto gone = s.db->ClusterOwnership().Delete()
                  .Where(co::Cluster.HasWith({data::graphnode::ID(oc->cluster)}))
                  .Exec(c.RequestContext());
  if (!gone.ok()) return http::ServerFail("failed to delete ownership", gone.error());
  // The delete reports how many records went; zero means there was nothing to remove, so repeating
  // a successful call gives 404.
  if (*gone == 0) return http::Fail(404, "no ownership set for this cluster");
  c.Status(204);
  return Error();
}

}  // namespace

void RegisterClusterRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  api.Post("/cluster/", Bind(CreateCluster, s));
  api.Get("/cluster/", Bind(ListClusters, s));
  api.Get("/cluster/:id/", Bind(GetCluster, s));
  api.Put("/cluster/:id/", Bind(UpdateCluster, s));
  // Ownership: every member reads it; each write has the cluster-admin guard
  // in front, which refuses before any check of the id or the body.
  api.Get("/cluster/:id/ownership/", Bind(GetOwnership, s));
  api.Put("/cluster/:id/ownership/", midware::EnforceClusterAdmin(), Bind(SetOwnership, s));
  // PATCH needs an existing record and answers 404 without one, so ownership has to be set with
  // PUT first.
  api.Patch("/cluster/:id/ownership/", midware::EnforceClusterAdmin(), Bind(ToggleEnforced, s));
  api.Delete("/cluster/:id/ownership/", midware::EnforceClusterAdmin(), Bind(DeleteOwnership, s));
}

}  // namespace nq::graph::rest
