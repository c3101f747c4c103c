// Invitations and sign-up: sending an invitation, previewing it, accepting it
// (AcceptInvite, also called by the Google sign-in callback) and the public
// sign-up.
#pragma once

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

// The expected failures of AcceptInvite, compared with Error::Is.
const Error& ErrInviteInvalid();          // "invite token is invalid or expired"
const Error& ErrInviteEmailMismatch();    // "this invite was sent to a different email address"
const Error& ErrCompanyNameRequired();    // "company name is required for operator registration"
const Error& ErrTenantNameTaken();        // "a tenant with that name already exists"
const Error& ErrEmailOrUsernameTaken();   // "email or username already taken"
const Error& ErrResearcherPoolMissing();  // "researcher pool tenant not found"

struct NewAccount {
  std::string email, username, password_hash, first_name, last_name, country_code, company_name;
};

// Consumes the pending invitation of `token` and creates its account: the
// tenant its role template names, the user, its sub-roles and the acceptance,
// all in one transaction, so a failure leaves nothing behind.
Result<std::shared_ptr<data::User>> AcceptInvite(const Context& ctx, const data::Client& db, const std::string& token,
                                                 const NewAccount& a);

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
