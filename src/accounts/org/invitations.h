// Accepting an invitation: the account it invites, made in one transaction.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <memory>
#include <string>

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

}  // namespace nq::accounts
