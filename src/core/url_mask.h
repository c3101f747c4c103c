// One-time tokens in request URLs, masked wherever a URL is logged.
#pragma once

#include <string>
#include <string_view>

namespace nq {

// The path and query with one-time tokens replaced by "[REDACTED]": the token
// segment of /invite/<t>/, /reset-password/<t>/ and /consortium/invites/<t>/...,
// and the value of every "token" query parameter.
std::string MaskTokens(std::string_view url);

}  // namespace nq
