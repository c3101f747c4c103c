// The one password hashing of the system: bcrypt ("$2b$", cost 10).
// bcrypt reads at most 72 bytes and stops at a NUL byte, so passwords longer
// than 72 bytes or holding a NUL are refused rather than silently shortened.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::accounts {

// The bcrypt hash of `plain`; an error for more than 72 bytes or a NUL byte.
Result<std::string> HashPassword(std::string_view plain);

// Whether `plain` matches `hash`. False for an empty or malformed hash and for
// passwords that HashPassword refuses. Compares in constant time.
bool CheckPassword(std::string_view hash, std::string_view plain);

}  // namespace nq::accounts
