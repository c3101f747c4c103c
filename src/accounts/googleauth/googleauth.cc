/*
 * Builds the address the browser is sent to for Google sign-in and, once it returns with a code,
 * makes two HTTP requests in sequence: a form POST that yields an access token, then a request
 * that presents this token and yields the profile. The exchange stops at the first step that fails
 * and returns an error whose text names that step. Client's methods are const and keep nothing
 * between calls, so the caller has to hold on to the value from NewState until StateMatches
 * compares it with the one in the callback.
 */
#include "accounts/googleauth/googleauth.h"

#include "core/form.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/strings.h"
#include "core/url.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace nq::googleauth {
namespace {

// Longest answer body quoted in an error of a refused exchange.
constexpr size_t kQuotedBodyLimit = 1024;
// Largest answer read from either endpoint.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

std::string Or(std::string_view given, std::string_view fallback) {
  return std::string(given.empty() ? fallback : given);
}

// A body of 1024 bytes is quoted whole; one of 1025 is cut to its first 1024 bytes plus "...",
// 1027 in all.
std::string QuotedBody(const std::string& body) {
  if (body.size() <= kQuotedBodyLimit) return body;
  std::string out;
  out.reserve(kQuotedBodyLimit + 3);
  out.append(body, 0, kQuotedBodyLimit).append("...");
  return out;
}

// An absolute http(s) address, or why it is not one.
Error CheckEndpoint(const std::string& address) {
  auto u = url::Parse(address);
  if (!u.ok()) return u.error();
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Errorf("{} is not an http or https address", Quote(address));
  }
  return Error();
}

// A failure of the provider or of the way there.
Error Unavailable(Error cause, std::string_view prefix) {
  return WithKind(ErrorKind::kUnavailable, Wrap(std::move(cause), prefix));
}

// The token is not tested for being empty here; ExchangeCode does that after the parse, which
// gives the case its own message.
Result<std::string> ReadAccessToken(const std::string& body) {
  auto obj = jsonread::Object(body);
  if (!obj.ok()) return obj.error();
  std::string token, type;
  if (Error e = jsonread::String(*obj, "access_token", &token)) return e;
  (void)jsonread::String(*obj, "token_type", &type);  // read and not used
  return token;
}

Result<UserInfo> ReadUserInfo(const std::string& body) {
  auto obj = jsonread::Object(body);
  if (!obj.ok()) return obj.error();
  UserInfo u;
  // Pairs each JSON key with the member it fills, so a further text field needs only another pair.
  // The first field that cannot be read ends the whole parse.
  for (auto [key, field] : {std::pair{"sub", &u.sub}, {"email", &u.email}, {"name", &u.name},
                            {"given_name", &u.given_name}, {"family_name", &u.family_name},
                            {"picture", &u.picture}}) {
    if (Error e = jsonread::String(*obj, key, field)) return e;
  }
  if (Error e = jsonread::Bool(*obj, "email_verified", &u.email_verified)) return e;
  return u;
}

}  // namespace

Endpoints Endpoints::Given(std::string_view auth_url, std::string_view token_url, std::string_view userinfo_url) {
  Endpoints e;
  e.auth_url = Or(auth_url, kDefaultAuthURL);
  e.token_url = Or(token_url, kDefaultTokenURL);
  e.userinfo_url = Or(userinfo_url, kDefaultUserInfoURL);
  return e;
}

std::string RedirectURL(std::string_view scheme, std::string_view host) {
  std::string base = std::string(scheme) + "://" + std::string(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kCallbackPath);
}

Result<std::string> NewState() {
  unsigned char b[16];
  // Any result other than 1 means the buffer may not be filled, so it must not be turned into a
  // state.
  if (RAND_bytes(b, sizeof b) != 1) return NewError(std::string(text::kStateFailed));
  return strings::Hex(b, sizeof b);
}

bool StateMatches(std::string_view cookie, std::string_view query) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes must be ruled out before it
  // reads. Without the empty tests, a callback with neither cookie nor state would count as a
  // match.
  if (cookie.empty() || query.empty() || cookie.size() != query.size()) return false;
  return CRYPTO_memcmp(cookie.data(), query.data(), cookie.size()) == 0;
}

const Error& ErrNotConfigured() {
  static const Error e = NewError("google oauth not configured");
  return e;
}

Client::Client(const net::HttpClient& http, Endpoints endpoints, std::chrono::milliseconds timeout)
    : http_(&http), endpoints_(std::move(endpoints)), timeout_(timeout) {}

std::string Client::BuildAuthURL(const Config& config, std::string_view state) const {
  std::string query = url::EncodeFormSorted({
      {"access_type", "online"},
      {"client_id", config.client_id},
      {"prompt", "consent"},
      {"redirect_uri", config.redirect_url},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"state", std::string(state)},
  });
  // An endpoint address that already has a query is extended with "&"; the default one has none
  // and gets "?".
  const char sep = endpoints_.auth_url.find('?') == std::string::npos ? '?' : '&';
  return endpoints_.auth_url + sep + query;
}

Result<UserInfo> Client::ExchangeCode(const Context& ctx, const Config& config, std::string_view code) const {
  // Returned without a wrapper, before any request is made, so that callers can recognise it.
  if (!config.Configured()) return ErrNotConfigured();

  // An unusable address is a matter of configuration, so it is wrapped without Unavailable, unlike
  // failures once the request has been tried.
  if (Error e = CheckEndpoint(endpoints_.token_url)) return Wrap(e, "build token request: ");
  net::Request token_req;
  token_req.method = "POST";
  token_req.url = endpoints_.token_url;
  token_req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // OAuth requires redirect_uri to equal the one BuildAuthURL sent, so both calls need the same
  // redirect_url in their Config. The secret travels in the body and stays out of the address.
  token_req.body = url::EncodeForm({{"code", std::string(code)},
                                    {"client_id", config.client_id},
                                    {"client_secret", config.client_secret},
                                    {"redirect_uri", config.redirect_url},
                                    {"grant_type", "authorization_code"}});
  // Each request gets the full timeout, so an exchange may take about twice as long: 30 seconds
  // with the default of 15.
  token_req.timeout = timeout_;
  token_req.max_response_bytes = kMaxAnswerBytes;
  auto token_resp = http_->Do(ctx, token_req);
  if (!token_resp.ok()) return Unavailable(token_resp.error(), "token exchange: ");
  // An ok result only means that an answer came. Any status but 200 counts as a refusal, other 2xx
  // codes included.
  if (token_resp->status != 200) {
    return Errorf(ErrorKind::kUnavailable, "token exchange failed ({}): {}", token_resp->status,
                  QuotedBody(token_resp->body));
  }
  auto token = ReadAccessToken(token_resp->body);
  if (!token.ok()) return Unavailable(token.error(), "parse token response: ");
  // Without this stop the next request would go out with "Bearer " and nothing after it.
  if (token->empty()) return NewError(ErrorKind::kUnavailable, "empty access token");

  if (Error e = CheckEndpoint(endpoints_.userinfo_url)) return Wrap(e, "build userinfo request: ");
  net::Request info_req;
  info_req.url = endpoints_.userinfo_url;
  info_req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  info_req.timeout = timeout_;
  info_req.max_response_bytes = kMaxAnswerBytes;
  auto info_resp = http_->Do(ctx, info_req);
  if (!info_resp.ok()) return Unavailable(info_resp.error(), "userinfo fetch: ");
  if (info_resp->status != 200) {
    return Errorf(ErrorKind::kUnavailable, "userinfo failed ({}): {}", info_resp->status, QuotedBody(info_resp->body));
  }
  auto info = ReadUserInfo(info_resp->body);
  if (!info.ok()) return Unavailable(info.error(), "parse userinfo: ");
  // The profile is handed back as read, even when the address is unverified; callers that rely on
  // the e-mail must ask UserInfo::Verified.
  return info;
}

}  // namespace nq::googleauth
