/*
 * Searches the route table for /api/v1 routes that neither carry the authentication guard nor
 * appear in a fixed list of public ones. All offenders are gathered into one error, so a single
 * start names them all. A new route meant to be public must be added to the list with the exact
 * method and pattern it is registered under.
 */
#include "routes/public_routes.h"

#include "midware/auth.h"

#include <algorithm>

namespace nq::routes {

namespace {

constexpr std::string_view kAPIPrefix = "/api/v1";

// The prefix must end at a segment boundary: /api/v1 and /api/v1/login match, /api/v10 does not.
// The size test comes first so that the index stays in range.
bool UnderAPI(std::string_view pattern) {
  return pattern.starts_with(kAPIPrefix) && (pattern.size() == kAPIPrefix.size() || pattern[kAPIPrefix.size()] == '/');
}

bool Authenticated(const http::RouteInfo& r) {
  return std::any_of(r.chain.begin(), r.chain.end(), [](const http::RouteInfo::Step& s) {
    // A guard step marked path-dependent does not count as authentication for the route.
    return s.name == midware::kAuthGuardName && !s.path_dependent;
  });
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& PublicAPIRoutes() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kPublic = {
      {"GET", "/api/v1/version"},
      {"GET", "/api/v1/release/manifest"},
      {"GET", "/api/v1/bootstrap"},
      {"POST", "/api/v1/contact"},
      {"POST", "/api/v1/login"},
      {"POST", "/api/v1/login/mfa"},
      {"POST", "/api/v1/login/mfa/webauthn/begin"},
      {"POST", "/api/v1/login/mfa/webauthn/finish"},
      {"GET", "/api/v1/auth/google/start"},
      {"GET", "/api/v1/auth/google/callback"},
      {"POST", "/api/v1/auth/token"},
      {"POST", "/api/v1/forgot-password"},
      {"GET", "/api/v1/reset-password/:token"},
      {"PUT", "/api/v1/reset-password"},
      {"POST", "/api/v1/register"},
      {"POST", "/api/v1/auth/refresh"},
      {"GET", "/api/v1/invite/:token"},
  };
  return kPublic;
}

Error RequireAuthentication(const std::vector<http::RouteInfo>& routes) {
  const auto& pub = PublicAPIRoutes();
  std::string open;
  for (const http::RouteInfo& r : routes) {
    if (!UnderAPI(r.pattern) || Authenticated(r)) continue;
    std::pair<std::string_view, std::string_view> key{r.method, r.pattern};
    // The match is exact, so a route with no method, shown as ALL below, matches no entry and
    // needs the guard.
    if (std::find(pub.begin(), pub.end(), key) != pub.end()) continue;
    if (!open.empty()) open += ", ";
    open += (r.method.empty() ? "ALL" : r.method) + " " + r.route;
  }
  if (open.empty()) return Error();
  return Errorf("route table: reachable without the authentication guard and not public: {}", open);
}

}  // namespace nq::routes
