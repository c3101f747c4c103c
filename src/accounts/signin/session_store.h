// The stored side of a sign-in: the user's one browser session (its id kept
// only as a digest) and the one-time refresh tokens of a sign-in's family.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <cstdint>
#include <string>

namespace nq::data {
class Client;
}

namespace nq::accounts {

inline constexpr int64_t kSessionLifetimeNs = 24LL * 3600 * 1000000000;
inline constexpr int64_t kRefreshLifetimeNs = 30LL * 24 * 3600 * 1000000000;

// Stores the digest of `session_id` as the user's one session, ending at `end`;
// `last_login` is written when given.
Error SaveSession(const data::Client& db, const Context& ctx, const Uuid& user_id, const std::string& session_id,
                  Time end, const Time* last_login);
// Stores a live refresh-token row (digest of `token`) for the user, in the
// family of refresh tokens that one sign-in and its rotations issue.
Error SaveRefreshToken(const data::Client& db, const Context& ctx, const Uuid& user_id, const std::string& token,
                       Time expires, const std::string& family);

}  // namespace nq::accounts
