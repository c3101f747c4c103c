/*
 * Issues a reset token and mails it: the database gets only the token's digest and expiry, while
 * the plain token leaves only in the link. The digest is saved before the mail goes out, so a link
 * that arrives can already be matched.
 */
#include "accounts/signin/passwordreset.h"

#include "accounts/email/sender.h"
#include "accounts/signin/tokenutil.h"
#include "core/time.h"
#include "data/client.h"
#include "data/gen/user.h"

namespace nq::accounts::passwordreset {

Error IssueAndSend(const Context& ctx, const data::Client& db, const data::User* user, const email::Sender* sender,
                   const std::string& base_url) {
  if (!user) return NewError("nil user");
  auto token = tokenutil::New();
  if (!token.ok()) return Wrap(token.error(), "generate token: ");
  if (Error e = db.User()
                    .UpdateOneID(user->ID)
                    .SetPasswordResetToken(tokenutil::Hash(*token))
                    .SetPasswordResetExpire(Time::Now().Add(kResetLifetimeNs))
                    .Exec(ctx)) {
    return Wrap(e, "save token: ");
  }
  // From here on a failure leaves the new digest stored, so an earlier link no longer matches.
  if (!sender) return NewError("email sender not configured");
  if (Error e = sender->SendPasswordReset(ctx, user->Email, base_url + "/reset-password?token=" + *token)) {
    return Wrap(e, "send email: ");
  }
  return Error();
}

}  // namespace nq::accounts::passwordreset
