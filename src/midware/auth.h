// Authentication and the guards of the route tree. Each constructor returns a
// handler that either passes the request on (c.Next()) or answers it with a
// JSON {"error": ...}: 401 when no caller is known, 403 for a missing role or
// scope (recorded as a security event).
//
// EnforceAuthorization picks the check by the request: "Authorization: Bearer"
// goes to the bearer-token check, "Basic" to the API-key check, otherwise the
// session cookie, otherwise the `sessionid` header goes to the session check.
// A check's answer is final: no fallback to another kind of credential.
#pragma once

#include "http/app.h"
#include "midware/session_cache.h"

#include <string>
#include <string_view>

namespace nq::midware {

http::Handler EnforceAuthorization();
// The name the authentication guard carries in the route table.
inline constexpr const char* kAuthGuardName = "auth";
// Stores the acting user's and tenant's ids for the audit hook (audit/context.h).
http::Handler InjectAuditContext();
http::Handler EnforceAPIAdmin();
http::Handler EnforceOrgAdmin();
http::Handler EnforceAdmin();
http::Handler EnforceGraphAdmin();
http::Handler EnforceConsortiumAdmin();
http::Handler EnforceClusterAdmin();
// Guards carry their names in the route table: "audit", "api_admin",
// "org_admin", "admin", "graph_admin", "consortium_admin", "cluster_admin",
// "scope".
// API-key callers need `write_scope` for PUT, POST, PATCH and DELETE and
// `read_scope` otherwise ("admin" passes both); sessions are not scope-checked.
http::Handler EnforceScopeForMethod(std::string read_scope, std::string write_scope);

// The session check for a presented session id (cookie or header value).
Error VerifySession(http::Ctx& c, std::string_view session_id);

}  // namespace nq::midware
