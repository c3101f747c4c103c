// The insight routes under /api/v1, behind the authentication and API-key
// scope guards: list, facets and the activity calendar, read, create, update,
// archive, node links, the download gate, publishing, status, fork, the
// Markdown export and the node's insight panel; then the insight bell and the
// share requests. Routes match in registration order: the fixed paths come
// before `:id`.
#pragma once

#include <string>

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::insight::rest {

// `broker` is the installation's broker address (empty while federation is
// off), for the sharing routes.
void Register(http::Router& api, const Services& s, const std::string& broker);
// The insight bell: unread list, mark all read, dismiss one.
void RegisterNotificationRoutes(http::Router& api, const Services& s);
// The share requests: the tenant's pending list, one request, withdrawing.
void RegisterShareRequestRoutes(http::Router& api, const Services& s);
// Approving and rejecting, behind the consortium administrators' guard.
void RegisterShareRequestApprovalRoutes(http::Router& api, const Services& s);

}  // namespace nq::insight::rest
