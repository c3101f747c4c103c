// The sign-in routes under /api/v1: public ones registered ahead of the
// authentication guard, and sign-out registered behind it.
#pragma once

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
}
namespace nq::http {
class Router;
}

namespace nq::accounts {

// POST /login/ (password), POST /login/mfa/ (second factor) and
// POST /auth/refresh/. Also makes `s.db` the database of the session check.
void RegisterSignInRoutes(http::Router& api, const Services& s);

// POST /logout/; needs the authentication guard in front of it.
void RegisterLogoutRoute(http::Router& api, const Services& s);

}  // namespace nq::accounts
