// The insight routes under /api/v1, behind the authentication and API-key
// scope guards: list, facets and the activity calendar, read, create, update,
// archive, node links, status, fork and the node's insight panel; then the
// insight bell. Routes match in registration order: the fixed paths come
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

}  // namespace nq::insight::rest
