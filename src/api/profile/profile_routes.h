// The signed-in user's own account under /api/v1: the profile with its
// capability flags, names, address and currency, the password, a free-form
// preferences object, and the payout account at the payment provider. Behind
// the authentication guard; API-key callers are refused.
#pragma once

#include <memory>

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}
namespace nq::stripeutil {
class Client;
}

namespace nq::accounts {

// `stripe` may be null (payments not set up).
void RegisterProfileRoutes(http::Router& api, const Services& s, std::shared_ptr<const stripeutil::Client> stripe);

}  // namespace nq::accounts
