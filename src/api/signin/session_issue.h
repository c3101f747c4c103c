// The end of every sign-in: a new browser session (its id stored only as a
// digest), a new one-time refresh token, both cookies, the "login_success"
// event, and the signed-in user as JSON or a redirect. Also the cookie rules
// shared with refresh and sign-out.
#pragma once

#include "accounts/signin/session_store.h"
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

inline constexpr const char* kRefreshCookie = "refresh_token";
inline constexpr const char* kRefreshCookiePath = "/api/v1/auth/refresh/";

// `u` as read before the session was written (its tenant loaded when the
// caller has it). An empty `redirect` answers 200 with the user, its new
// `sessionid` and its capability flags; otherwise 302 to `redirect`.
Error IssueSessionAndRedirect(http::Ctx& c, const data::Client& db, const data::User& u,
                              std::string_view redirect);


void SetSessionCookie(http::Ctx& c, const std::string& session_id, Time expires);
void SetRefreshCookie(http::Ctx& c, const std::string& token, Time expires);
// Expires both cookies in the browser.
void ClearSessionCookies(http::Ctx& c);

}  // namespace nq::accounts
