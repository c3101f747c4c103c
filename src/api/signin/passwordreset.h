// Password reset by e-mail: a one-hour token whose link is mailed, checked
// and consumed by the public /forgot-password and /reset-password routes.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "http/app.h"

#include <string>

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
class User;
}  // namespace nq::data
namespace nq::email {
class Sender;
}

namespace nq::accounts::passwordreset {

// Gives the user a fresh reset token (replacing any older one) and mails the
// link "<base_url>/reset-password?token=<token>" through `sender`.
Error IssueAndSend(const Context& ctx, const data::Client& db, const data::User* user, const email::Sender* sender,
                   const std::string& base_url);

// POST /forgot-password/, GET /reset-password/:token/, PUT /reset-password/.
void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::accounts::passwordreset
