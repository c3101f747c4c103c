// The invitation and sign-up routes: sending an invitation, previewing it,
// accepting it (accounts/org/invitations.h, also for the Google sign-in
// callback) and the public sign-up.
#pragma once

#include "accounts/org/invitations.h"
#include "accounts/slot.h"
#include "core/services.h"
#include "core/context.h"
#include "core/error.h"
#include "http/app.h"

#include <memory>
#include <string>

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
class User;
}  // namespace nq::data

namespace nq::accounts {

// The answer of a failed acceptance: the expected refusals with their status
// and text, anything else 500 (503 when the database is unavailable).
Error MapAcceptError(const Error& e);
// AcceptInvite for a caller that answers its refusals as they are (the Google
// sign-in callback): refusals come back as http::Fail errors.
Result<std::shared_ptr<data::User>> AcceptInviteAnswering(const Context& ctx, const data::Client& db,
                                                          const nq::InviteAcceptance& in);

// POST /register/ and GET /invite/:token/ (public).
void RegisterSignUpRoutes(http::Router& api, const Services& s);
// POST /invite/ (after the scope guard).
void RegisterInviteRoute(http::Router& api, const Services& s);

}  // namespace nq::accounts
