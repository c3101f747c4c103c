// User groups of a tenant under /org/cluster-admin: anybody of the tenant
// reads them; organisation administrators change them.
#include "api/caller/org_caller.h"
#include "api/org/org_routes.h"
#include "core/pagination.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"
#include "http/bind.h"

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;

Error NoTenant() { return http::Fail(401, "no tenant context"); }

// Matches groups through their tenant edge. Calls such as UpdateOneID and DeleteOneID take a bare
// id without this filter, so handlers must look the group up with it first.
data::Pred<data::UserGroup> InTenant(const Uuid& tenant_id) {
  return data::usergroup::Tenant.HasWith({data::tenant::ID(tenant_id)});
}

// Creation takes plain strings, since a missing name and an empty one are refused alike;
// UpdateInput uses optionals to leave unsent fields untouched.
struct CreateInput {
  std::string name;
  std::string description;
};
NQ_BODY(CreateInput, NQ_FIELD(name) NQ_FIELD(description))

struct UpdateInput {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
NQ_BODY(UpdateInput, NQ_FIELD(name) NQ_FIELD(description))

struct MemberInput {
  std::string user_id;
};
NQ_BODY(MemberInput, NQ_FIELD(user_id))

// The group's own JSON form with an empty edges object.
OJson Bare(const data::UserGroup& g) {
  OJson j = g.ToJSON();
  // Replaces whatever edges the form holds, so the answers to create and update have the same
  // shape and do not suggest that members were loaded. GetGroup does load them and sends the full
  // form instead.
  j["edges"] = OJson::object();
  return j;
}

Error ListGroups(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  // With `limit` (and `offset`), one page, oldest first, the count of all in
  // X-Total-Count.
  auto query = s.db->UserGroup()
                   .Query()
                   .Where(InTenant(TenantOf(*u)))
                   .With(data::usergroup::Members)
                   .With(data::usergroup::Admin)
                   .Order(data::usergroup::CreatedAt.Asc())
                   .Order(data::usergroup::ID.Asc());
  // `offset` without `limit` has no effect: the query then stays unlimited and no count is sent.
  if (!c.Query("limit").empty()) {
    const pagination::Window w = pagination::Parse(c);
    // Counted by a separate query without the limit, so the header gives the size of the whole
    // list: with 45 groups and a limit of 20 it says 45. Its filter has to stay the same as the
    // one of the list query.
    auto n = s.db->UserGroup().Query().Where(InTenant(TenantOf(*u))).Count(c.RequestContext());
    if (!n.ok()) return http::ServerFail("failed to list groups", n.error());
    c.Set("X-Total-Count", std::to_string(*n));
    // The order by creation time and then by id matters here: groups created at the same moment
    // would otherwise have no fixed place and could repeat or vanish between pages.
    query.Limit(static_cast<int>(w.limit)).Offset(static_cast<int>(w.offset));
  }
  auto groups = query.All(c.RequestContext());
  if (!groups.ok()) return http::ServerFail("failed to list groups", groups.error());
  OJson out = OJson::array();
  for (const auto& g : *groups) {
    // The member count is the size of the loaded edge, so dropping With(Members) above would break
    // it.
    OJson item{{"id", g->ID.String()},
               {"name", g->Name},
               {"description", g->Description},
               {"member_count", g->Edges.Members.size()}};
    // A group without an administrator has no admin_id key at all, rather than a null one.
    if (g->Edges.Admin) item["admin_id"] = g->Edges.Admin->ID.String();
    out.push_back(std::move(item));
  }
  return SendJSON(c, 200, out);
}

Error GetGroup(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid id");
  // Id and tenant are matched in one query, so a group of another tenant gives the same 404 as one
  // that does not exist.
  auto g = s.db->UserGroup()
               .Query()
               .Where({data::usergroup::ID(*id), InTenant(TenantOf(*u))})
               .With(data::usergroup::Members)
               .With(data::usergroup::Admin)
               .Only(c.RequestContext());
  if (!g.ok()) {
    if (data::IsNotFound(g.error())) return http::Fail(404, "not found");
    return http::ServerFail("failed to get group", g.error());
  }
  return SendJSON(c, 200, (*g)->ToJSON());
}

Error CreateGroup(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Only the name is required; an empty description is stored as it is.
  if (in.name.empty()) return http::Fail(400, "name is required");
  // The tenant and the administrator come from the caller and not from the body: whoever creates
  // the group becomes its administrator.
  auto g = s.db->UserGroup()
               .Create()
               .SetName(in.name)
               .SetDescription(in.description)
               .SetTenantID(TenantOf(*u))
               .SetAdminID(u->ID)
               .Save(c.RequestContext());
  if (!g.ok()) return http::ServerFail("failed to create group", g.error());
  return SendJSON(c, 201, Bare(**g));
}

// The group of the caller's tenant, or the not-found answer `missing`.
Result<std::shared_ptr<data::UserGroup>> FindGroup(http::Ctx& c, const Services& s, const Uuid& id, const Uuid& tenant,
                                                   const char* missing) {
  auto g = s.db->UserGroup().Query().Where({data::usergroup::ID(id), InTenant(tenant)}).Only(c.RequestContext());
  // Not found is split from other failures, so that a database error shows as a server failure and
  // not as a missing group. The errors are finished HTTP answers, which callers return unchanged.
  if (g.ok()) return g;
  if (data::IsNotFound(g.error())) return Error(http::Fail(404, missing));
  return Error(http::ServerFail("failed to find group", g.error()));
}

Error UpdateGroup(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid id");
  // The result serves only as the tenant check, since the update below goes by id alone. It runs
  // before the body is parsed, so a foreign id gives 404 even with a malformed body.
  auto g = FindGroup(c, s, *id, TenantOf(*u), "not found");
  if (!g.ok()) return g.error();
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto upd = s.db->UserGroup().UpdateOneID(*id);
  // Only fields that were sent are set: a body with just a description leaves the name alone.
  if (in.name) upd.SetName(*in.name);
  if (in.description) upd.SetDescription(*in.description);
  auto saved = upd.Save(c.RequestContext());
  if (!saved.ok()) return http::ServerFail("failed to update group", saved.error());
  return SendJSON(c, 200, Bare(**saved));
}

Error DeleteGroup(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid id");
  // The delete below names only the id, so this check is what keeps it to groups of the caller's
  // tenant.
  auto exists =
      s.db->UserGroup().Query().Where({data::usergroup::ID(*id), InTenant(TenantOf(*u))}).Exist(c.RequestContext());
  if (!exists.ok()) return http::ServerFail("failed to check group", exists.error());
  if (!*exists) return http::Fail(404, "not found");
  if (Error e = s.db->UserGroup().DeleteOneID(*id).Exec(c.RequestContext())) {
    return http::ServerFail("failed to delete group", e);
  }
  c.Status(204);
  return c.Send("");
}

Error AddMember(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid group id");
  // Body and user id are parsed before any query runs, so malformed input costs no database work.
  MemberInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto user_id = Uuid::Parse(in.user_id);
  if (!user_id.ok()) return http::Fail(400, "invalid user_id");
  // One tenant value serves both lookups, so group and user must belong to the same organisation.
  const Uuid tenant = TenantOf(*u);
  auto g = FindGroup(c, s, *id, tenant, "group not found");
  if (!g.ok()) return g.error();
  // A user of another tenant is answered like an unknown one.
  auto member = s.db->User()
                    .Query()
                    .Where({data::user::ID(*user_id), data::user::Tenant.HasWith({data::tenant::ID(tenant)})})
                    .Only(c.RequestContext());
  if (!member.ok()) {
    if (data::IsNotFound(member.error())) return http::Fail(404, "user not found in this organization");
    return http::ServerFail("failed to find user", member.error());
  }
  // A user belongs to one group at most: joining needs an empty membership.
  auto grouped =
      s.db->UserGroup().Query().Where(data::usergroup::Members.HasWith({data::user::ID(*user_id)})).Exist(c.RequestContext());
  if (!grouped.ok()) return http::ServerFail("failed to add member", grouped.error());
  if (*grouped) return http::Fail(500, "failed to add member", NewError("user already belongs to a group"));
  if (Error e = s.db->UserGroup().UpdateOneID(*id).AddMemberIDs({*user_id}).Exec(c.RequestContext())) {
    return http::ServerFail("failed to add member", e);
  }
  return SendJSON(c, 200, OJson{{"message", "member added"}});
}

Error RemoveGroupMember(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid group id");
  auto user_id = Uuid::Parse(c.Param("userId"));
  if (!user_id.ok()) return http::Fail(400, "invalid user id");
  // Ties the group to the caller's tenant before the edge is changed by id. The user is not looked
  // up, unlike in AddMember: only the link to this group is removed, not the user.
  auto g = FindGroup(c, s, *id, TenantOf(*u), "group not found");
  if (!g.ok()) return g.error();
  if (Error e = s.db->UserGroup().UpdateOneID(*id).RemoveMemberIDs({*user_id}).Exec(c.RequestContext())) {
    return http::ServerFail("failed to remove member", e);
  }
  return SendJSON(c, 200, OJson{{"message", "member removed"}});
}

}  // namespace

void RegisterUserGroupRoutes(http::Router& api, const Services& s, http::Handler org_admin) {
  api.Get("/org/cluster-admin/", http::Bind(ListGroups, s));
  api.Get("/org/cluster-admin/:id/", http::Bind(GetGroup, s));
  // Paths on `g` are relative to the group's prefix: "/:id/members/" answers at
  // /org/cluster-admin/:id/members/. A new write belongs on `g`, since a route added to `api`
  // would not pass through the guard.
  http::Router g = api.Group("/org/cluster-admin", std::move(org_admin));
  g.Post("/", http::Bind(CreateGroup, s));
  g.Put("/:id/", http::Bind(UpdateGroup, s));
  g.Delete("/:id/", http::Bind(DeleteGroup, s));
  g.Post("/:id/members/", http::Bind(AddMember, s));
  g.Delete("/:id/members/:userId/", http::Bind(RemoveGroupMember, s));
}

}  // namespace nq::accounts
