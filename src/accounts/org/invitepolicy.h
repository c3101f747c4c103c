// Who may invite whom, and the free e-mail provider domains. Pure: no
// database, no log, no state beyond the provider set.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::data {
class User;
}

namespace nq::accounts::invitepolicy {

// A refusal of the policy. `forbidden` tells the inviter may not make this
// invitation at all; otherwise the request is malformed or breaks the domain
// rule, and `field` names the input ("email" or "role_template").
class PolicyError : public ErrorBase {
 public:
  PolicyError(bool forbidden, std::string field, std::string message)
      : forbidden_(forbidden), field_(std::move(field)), message_(std::move(message)) {}
  // The field, ": " and the message when there is a field; else the message.
  std::string Message() const override { return field_.empty() ? message_ : field_ + ": " + message_; }
  ErrorKind Kind() const override { return forbidden_ ? ErrorKind::kForbidden : ErrorKind::kInvalidInput; }
  bool forbidden() const { return forbidden_; }
  const std::string& field() const { return field_; }
  const std::string& message() const { return message_; }

 private:
  bool forbidden_;
  std::string field_, message_;
};

// Nothing when `inviter` may invite `email` with `role_template` ("admin",
// "operator" or "researcher"), else a PolicyError.
Error ValidateInvitePolicy(const data::User* inviter, const std::string& email, const std::string& role_template);

// Whether the domain (any case) is a free e-mail provider's.
bool IsFreeEmailProvider(std::string_view domain);

// The text after the first "@", lower-cased; empty without "@".
std::string EmailDomain(std::string_view address);

}  // namespace nq::accounts::invitepolicy
