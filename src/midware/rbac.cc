/*
 * Builds the guards that run after authentication and decide from the request locals whether the
 * caller may go on. Most role guards are a RoleRule turned into a handler by RoleGuard;
 * EnforceAdmin and EnforceScopeForMethod look at an API key's scopes. A refusal for a role or
 * scope is recorded before the 403, while a missing user or tenant is answered without an event.
 * InjectAuditContext refuses nothing and only copies ids.
 */
#include "midware/request_locals.h"
#include "accounts/org/roles.h"
#include "accounts/security_events/securityevent.h"
#include "midware/user_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "audit/context.h"
#include "http/errors.h"
#include "midware/auth.h"

#include <algorithm>

namespace nq::midware {
namespace {

namespace se = accounts::securityevent;
using UserCheck = bool (*)(const data::User&);

// The local may be absent or hold an empty pointer; both give null. Ownership stays with the
// request locals, so the result must not be kept beyond the request.
const data::User* RequestUser(const http::Ctx& c) {
  const auto* u = c.Locals(accounts::kUserLocal);
  return u && *u ? u->get() : nullptr;
}

// UserEvent leaves the tenant unset, so it is added here when asked for and loaded.
void RecordDenial(http::Ctx& c, const data::User& u, std::string role, bool with_tenant) {
  se::Input in = accounts::UserEvent(c, "rbac_denial", "warn", "denied", u);
  if (with_tenant && u.Edges.Tenant) in.TenantID = u.Edges.Tenant->ID;
  in.Details = std::map<std::string, std::string>{{"required_role", std::move(role)}};
  se::Record(c, std::move(in));
}

struct RoleRule {
  UserCheck check;
  const char* role;
  const char* message;
  bool needs_tenant;  // "no tenant context" before the check, without an event
};

// The rule is copied into the handler, which outlives this call; its texts are string literals, so
// the pointers stay valid.
http::Handler RoleGuard(RoleRule rule) {
  return http::Named(rule.role, [rule](http::Ctx& c) -> Error {
    const data::User* u = RequestUser(c);
    if (!u) return http::Fail(401, "not authenticated");
    if (rule.needs_tenant && !u->Edges.Tenant) return http::Fail(403, "no tenant context");
    if (rule.check(*u)) return c.Next();
    RecordDenial(c, *u, rule.role, false);
    return http::Fail(403, rule.message);
  });
}

bool HasScope(const std::vector<std::string>& scopes, const std::string& want) {
  return std::find(scopes.begin(), scopes.end(), want) != scopes.end();
}

}  // namespace

http::Handler EnforceAPIAdmin() {
  return RoleGuard({accounts::IsAPIAdminUser, "api_admin", "api admin role required", false});
}
http::Handler EnforceOrgAdmin() {
  return RoleGuard({accounts::IsOrgAdmin, "org_admin", "org admin role required", false});
}
http::Handler EnforceGraphAdmin() {
  return RoleGuard({accounts::IsGraphAdminUser, "graph_admin", "graph admin role required", true});
}
http::Handler EnforceConsortiumAdmin() {
  return RoleGuard({accounts::IsConsortiumAdminUser, "consortium_admin", "consortium admin role required", true});
}
http::Handler EnforceClusterAdmin() {
  return RoleGuard({accounts::IsClusterAdminUser, "cluster_admin", "cluster admin role required", false});
}

// An API-key caller's bare user has no role assignments, so it passes only through the "admin"
// scope; a session has no scopes and passes only by role.
http::Handler EnforceAdmin() {
  return http::Named("admin", [](http::Ctx& c) -> Error {
    const data::User* u = RequestUser(c);
    if (!u) return http::Fail(401, "not authenticated");
    if (accounts::IsAdmin(u->Edges.RoleAssignments)) return c.Next();
    const auto* scopes = c.Locals(accounts::kAPIKeyScopesLocal);
    if (scopes && HasScope(*scopes, "admin")) return c.Next();
    RecordDenial(c, *u, "admin", true);
    return http::Fail(403, "unauthorized");
  });
}

// Scopes match exactly and write does not imply read: a key holding just the write scope is
// refused on GET when the two differ. A key with an empty scope list is not taken for a session
// and is refused.
http::Handler EnforceScopeForMethod(std::string read_scope, std::string write_scope) {
  return http::Named("scope", [read_scope = std::move(read_scope), write_scope = std::move(write_scope)](http::Ctx& c) -> Error {
    const auto* scopes = c.Locals(accounts::kAPIKeyScopesLocal);
    if (!scopes) return c.Next();  // a browser session
    const std::string_view m = c.Method();
    const bool write = m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
    const std::string& want = write ? write_scope : read_scope;
    if (HasScope(*scopes, want) || HasScope(*scopes, "admin")) return c.Next();
    se::Input in = se::InputFromCtx(c);
    in.EventType = "scope_denial";
    in.Severity = "warn";
    in.Outcome = "denied";
    in.Details = std::map<std::string, std::string>{{"required_scope", want}};
    se::Record(c, std::move(in));
    return http::Fail(403, "missing required scope: " + want);
  });
}

// Mounted before authentication, it would find no user and pass the request on with no ids set.
http::Handler InjectAuditContext() {
  return http::Named("audit", [](http::Ctx& c) -> Error {
    if (const data::User* u = RequestUser(c)) {
      c.Locals(audit::kActorID, u->ID);
      if (u->Edges.Tenant) c.Locals(audit::kTenantID, u->Edges.Tenant->ID);
    }
    return c.Next();
  });
}

}  // namespace nq::midware
