/*
 * Writes the session and refresh-token rows of a sign-in, passing each secret through
 * tokenutil::Hash so that the plain value is not stored.
 */
#include "accounts/signin/session_store.h"

#include "accounts/signin/tokenutil.h"
#include "data/client.h"
#include "data/gen/refresh_token.h"
#include "data/gen/user.h"

namespace nq::accounts {

Error SaveSession(const data::Client& db, const Context& ctx, const Uuid& user_id, const std::string& session_id,
                  Time end, const Time* last_login) {
  auto upd = db.User().UpdateOneID(user_id);
  // Overwrites the user's single session fields, so a new sign-in replaces the session stored
  // before.
  upd.SetSessionID(tokenutil::Hash(session_id)).SetSessionExpire(end);
  if (last_login) upd.SetLastLoginAt(*last_login);
  return upd.Exec(ctx);
}

Error SaveRefreshToken(const data::Client& db, const Context& ctx, const Uuid& user_id, const std::string& token,
                       Time expires, const std::string& family) {
  return db.RefreshToken()
      .Create()
      .SetTokenHash(tokenutil::Hash(token))
      .SetExpiresAt(expires)
      .SetRevokedAt(Time())
      .SetFamily(family)
      .SetUserID(user_id)
      .Exec(ctx);
}

}  // namespace nq::accounts
