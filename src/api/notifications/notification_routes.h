// The signed-in user's bell and cluster follows under /api/v1: the unread
// inbox, marking read, and following clusters at a level. Behind the
// authentication guard; API-key callers are refused.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::accounts {

void RegisterNotificationRoutes(http::Router& api, const Services& s);

}  // namespace nq::accounts
