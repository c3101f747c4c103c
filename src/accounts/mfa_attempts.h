// Wrong codes counted per open second-factor challenge (by its stored form).
// A challenge that reached the limit is void; entries go when their challenge
// expires, succeeds or is voided.
#pragma once

#include "core/time.h"

#include <string_view>

namespace nq::accounts::mfa {

inline constexpr int kMaxWrongCodes = 5;

// Counts one wrong code; true when the challenge has now reached the limit.
bool CountWrongCode(std::string_view challenge_hash, Time challenge_expire);
void ForgetChallenge(std::string_view challenge_hash);

}  // namespace nq::accounts::mfa
