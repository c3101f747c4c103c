// The plain-HTTP side of ACME: answers HTTP-01 challenges at
// /.well-known/acme-challenge/<token> and sends every other GET or HEAD to the
// same host and path over HTTPS (302); other methods get 400 "Use HTTPS".
#pragma once

#include "http/app.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nq::acme {

inline constexpr std::string_view kHttpChallengePrefix = "/.well-known/acme-challenge/";

// The key authorization for a token, nullopt when no challenge has it.
using HttpChallengeLookup = std::function<std::optional<std::string>(std::string_view token)>;

// A handler (mount it with Use) for the port-80 listener.
http::Handler HttpChallengeHandler(HttpChallengeLookup lookup);

// The Host header with an explicit port replaced by 443 ("a:80" → "a:443",
// "[::1]:80" → "[::1]:443"); a host without a port stays as it is.
std::string HttpsHost(std::string_view host);

}  // namespace nq::acme
