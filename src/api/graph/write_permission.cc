/*
 * Decides graph write access from the API-key scopes when the request carries them and from the
 * user's roles otherwise, and puts that decision in a route guard that answers 403 or passes
 * control on.
 */
#include "api/graph/write_permission.h"

#include <algorithm>

#include "accounts/org/roles.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"
#include "midware/request_locals.h"

namespace nq::graph::rest {

bool ResolveWritePermission(const data::User& user, const std::vector<std::string>* scopes) {
  // A key with an empty scope list is still an API-key request: it is refused here and does not
  // fall back to the user's roles.
  if (scopes) {
    return std::any_of(scopes->begin(), scopes->end(), [](const auto& s) { return s == "graph:write" || s == "admin"; });
  }
  return accounts::MayWriteGraph(user);
}

http::Handler RequireGraphWrite() {
  return http::Named("graph_write", [](http::Ctx& c) -> Error {
    const auto* user = c.Locals(accounts::kUserLocal);
    if (user && *user && (*user)->Edges.Tenant &&
        !ResolveWritePermission(**user, c.Locals(accounts::kAPIKeyScopesLocal))) {
      return http::Fail(403, "write permission required");
    }
    return c.Next();
  });
}

}  // namespace nq::graph::rest
