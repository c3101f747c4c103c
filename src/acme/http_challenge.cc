/*
 * Serves challenge answers over plain HTTP and redirects other GET and HEAD requests to HTTPS,
 * with the lookup supplied by the caller.
 */
#include "acme/http_challenge.h"
#include "http/errors.h"

namespace nq::acme {

std::string HttpsHost(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::string(host);
  if (!host.empty() && host.front() == '[') {
    // The last colon is a port separator only right after the bracket. In "[::1]" it lies inside
    // the address, so the host is returned whole.
    size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::string(host);
  } else if (host.find(':') != colon) {
    return std::string(host);  // a bare IPv6 address, not host:port
  }
  return std::string(host.substr(0, colon)) + ":443";
}

http::Handler HttpChallengeHandler(HttpChallengeLookup lookup) {
  return [lookup = std::move(lookup)](http::Ctx& c) -> Error {
    std::string_view path = c.Path();
    // Tested before the method, so the lookup decides the answer for any method on a challenge
    // path.
    if (path.substr(0, kHttpChallengePrefix.size()) == kHttpChallengePrefix) {
      std::optional<std::string> answer = lookup(path.substr(kHttpChallengePrefix.size()));
      if (!answer) return http::NewHttpError(404, "challenge not found");
      c.Set("Content-Type", "text/plain");
      return c.Send(std::move(*answer));
    }
    if ((c.Method() != "GET" && c.Method() != "HEAD") || c.Hostname().empty()) {
      return http::NewHttpError(400, "Use HTTPS");
    }
    return c.Redirect("https://" + HttpsHost(c.Hostname()) + std::string(c.OriginalURL()), 302);
  };
}

}  // namespace nq::acme
