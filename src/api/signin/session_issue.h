// The end of every sign-in: a new browser session (its id stored only as a
// digest), a new one-time refresh token, both cookies, the "login_success"
// event, and the signed-in user as JSON or a redirect. Also the cookie rules
// shared with refresh and sign-out.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "core/time.h"

#include <memory>
#include <string>
#include <string_view>

namespace nq::data {
class Client;
class User;
}  // namespace nq::data
namespace nq::http {
class Ctx;
}

namespace nq::accounts {

inline constexpr int64_t kSessionLifetimeNs = 24LL * 3600 * 1000000000;
inline constexpr int64_t kRefreshLifetimeNs = 30LL * 24 * 3600 * 1000000000;
inline constexpr const char* kRefreshCookie = "refresh_token";
inline constexpr const char* kRefreshCookiePath = "/api/v1/auth/refresh/";

// `u` as read before the session was written (its tenant loaded when the
// caller has it). An empty `redirect` answers 200 with the user, its new
// `sessionid` and its capability flags; otherwise 302 to `redirect`.
Error IssueSessionAndRedirect(http::Ctx& c, const data::Client& db, const data::User& u,
                              std::string_view redirect);

// Stores the digest of `session_id` as the user's one session, ending at `end`;
// `last_login` is written when given.
Error SaveSession(const data::Client& db, const Context& ctx, const Uuid& user_id, const std::string& session_id,
                  Time end, const Time* last_login);
// Stores a live refresh-token row (digest of `token`) for the user, in the
// family of refresh tokens that one sign-in and its rotations issue.
Error SaveRefreshToken(const data::Client& db, const Context& ctx, const Uuid& user_id, const std::string& token,
                       Time expires, const std::string& family);

void SetSessionCookie(http::Ctx& c, const std::string& session_id, Time expires);
void SetRefreshCookie(http::Ctx& c, const std::string& token, Time expires);
// Expires both cookies in the browser.
void ClearSessionCookies(http::Ctx& c);

}  // namespace nq::accounts
