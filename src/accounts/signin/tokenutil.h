// One-time tokens (refresh, second-factor challenge, reset, invitation) and the
// only form in which they are stored: the hex SHA-256 of the token's text.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nq::accounts::tokenutil {

// 32 random bytes as 64 lower-case hex characters.
Result<std::string> New();

// SHA-256 of the text's bytes as 64 lower-case hex characters.
std::string Hash(std::string_view token);

}  // namespace nq::accounts::tokenutil
