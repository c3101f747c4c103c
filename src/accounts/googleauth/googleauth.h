// Sign-in with a Google account: OAuth 2.0 authorisation-code grant with the
// OpenID Connect scopes. The start route sends the browser to the address of
// BuildAuthURL; the callback trades the returned code for an access token and
// reads the user's profile with it (ExchangeCode).
//
// The client id and secret come from the platform configuration on every
// request (Config); the three endpoint addresses are fixed when the Client is
// made (Endpoints: the provider's, or those start-up was given as test hooks).
// The client secret, the code and the tokens never appear in an error text.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace nq::net {
class HttpClient;
}

namespace nq::googleauth {

inline constexpr std::string_view kDefaultAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultUserInfoURL = "https://openidconnect.googleapis.com/v1/userinfo";

// The callback path under the public address, shared by both routes.
inline constexpr std::string_view kCallbackPath = "/api/v1/auth/google/callback";

// Cookies of the start route: the state and, when given, the invitation token.
inline constexpr std::string_view kStateCookie = "nq_google_oauth_state";
inline constexpr std::string_view kInviteCookie = "nq_google_oauth_invite";
inline constexpr int kCookieMaxAgeSeconds = 600;

struct Endpoints {
  std::string auth_url{kDefaultAuthURL};
  std::string token_url{kDefaultTokenURL};
  std::string userinfo_url{kDefaultUserInfoURL};

  // The given addresses (the test hooks NQDB_GOOGLE_AUTH_URL,
  // NQDB_GOOGLE_TOKEN_URL and NQDB_GOOGLE_USERINFO_URL); an empty one keeps the
  // provider's address.
  static Endpoints Given(std::string_view auth_url, std::string_view token_url, std::string_view userinfo_url);
};

// The OAuth client of the installation and the redirect address of one request.
struct Config {
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;

  // Both the client id and the secret are set.
  bool Configured() const { return !client_id.empty() && !client_secret.empty(); }
};

// scheme "://" host, without a trailing "/", followed by the callback path.
std::string RedirectURL(std::string_view scheme, std::string_view host);

// 16 random bytes as 32 lower-case hex characters; fails only when the
// random source does ("could not generate state").
Result<std::string> NewState();

// Whether the state of the cookie and of the callback's query are both
// non-empty and equal byte for byte (compared in constant time).
bool StateMatches(std::string_view cookie, std::string_view query);

// The profile from the OpenID userinfo endpoint.
struct UserInfo {
  std::string sub;
  std::string email;
  bool email_verified = false;
  std::string name;
  std::string given_name;
  std::string family_name;
  std::string picture;

  // Google vouches for the e-mail address: verified and not empty.
  bool Verified() const { return email_verified && !email.empty(); }
};

// "google oauth not configured": the client id or secret is empty. Returned
// as this very value (compare with Error::Is).
const Error& ErrNotConfigured();

// Answers of the sign-in routes.
namespace text {
inline constexpr std::string_view kStartNotConfigured = "Sign in with Google is not configured by the administrator";
inline constexpr std::string_view kCallbackNotConfigured = "Sign in with Google is not configured";
inline constexpr std::string_view kStateFailed = "could not generate state";
inline constexpr std::string_view kInvalidState = "invalid oauth state";
inline constexpr std::string_view kMissingCode = "missing code";
inline constexpr std::string_view kExchangeFailed = "google oauth exchange failed";
inline constexpr std::string_view kEmailNotVerified = "google account email not verified";
inline constexpr std::string_view kUserLookupFailed = "failed to look up user";
inline constexpr std::string_view kAccountDisabled = "account disabled";
inline constexpr std::string_view kNoAccountPath = "/login?error=no_account";
}  // namespace text

class Client {
 public:
  // `http` must outlive the Client. `timeout` bounds each of the two
  // requests of an exchange.
  explicit Client(const net::HttpClient& http, Endpoints endpoints = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The authorisation endpoint's address with access_type, client_id,
  // prompt, redirect_uri, response_type, scope and state, form-encoded in
  // that (sorted) order. The secret is not used.
  std::string BuildAuthURL(const Config& config, std::string_view state) const;

  // Trades `code` at the token endpoint (form POST) and reads the profile
  // with the access token. Errors read as the cause of the callback's 502:
  // "token exchange failed (400): <body>", "parse userinfo: ...", and so on;
  // failures of the service or the network are of kind unavailable.
  Result<UserInfo> ExchangeCode(const Context& ctx, const Config& config, std::string_view code) const;

  const Endpoints& endpoints() const { return endpoints_; }

 private:
  const net::HttpClient* http_;
  Endpoints endpoints_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nq::googleauth
