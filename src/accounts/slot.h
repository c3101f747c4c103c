// What the accounts module builds at start-up and hands to the account areas
// (api/accounts/module.cc): outgoing e-mail, the WebAuthn relying party,
// Google sign-in and the acceptance of an invitation by a new account.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <functional>
#include <memory>
#include <string>

namespace nq::data {
class User;
}
namespace nq::email {
class Mailer;
}
namespace nq::googleauth {
class Client;
}

namespace nq {

// What a new account brings to an invitation it accepts.
struct InviteAcceptance {
  std::string token;  // the plain invitation token
  std::string email;
  std::string username;
  std::string password_hash;
  std::string first_name;
  std::string last_name;
  std::string country_code;
  std::string company_name;
};

}  // namespace nq

namespace nq::accounts {

struct WebAuthnParty;

struct Slot {
  // Outgoing e-mail: Resolve gives the sender of one operation, or none when
  // e-mail is off.
  email::Mailer* mailer = nullptr;
  // The WebAuthn relying party and its ceremonies; null while WebAuthn is off.
  WebAuthnParty* webauthn = nullptr;
  // Google sign-in, its endpoints fixed at start-up.
  const googleauth::Client* google = nullptr;
  // Accepts an invitation for a new account made through Google sign-in
  // and answers the new user; refusals come back as http::Fail with the
  // answer's status and text. Unset without a database.
  std::function<Result<std::shared_ptr<data::User>>(const Context&, const InviteAcceptance&)> accept_invite{};
};

}  // namespace nq::accounts
