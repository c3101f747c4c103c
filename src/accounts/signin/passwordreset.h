// Password reset by e-mail: a one-hour token whose link is mailed; the public
// routes (api/signin/passwordreset.h) check and consume it.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <cstdint>
#include <string>

namespace nq::data {
class Client;
class User;
}  // namespace nq::data
namespace nq::email {
class Sender;
}

namespace nq::accounts::passwordreset {

inline constexpr int64_t kResetLifetimeNs = int64_t{3600} * 1000000000;

// Gives the user a fresh reset token (replacing any older one) and mails the
// link "<base_url>/reset-password?token=<token>" through `sender`.
Error IssueAndSend(const Context& ctx, const data::Client& db, const data::User* user, const email::Sender* sender,
                   const std::string& base_url);

}  // namespace nq::accounts::passwordreset
