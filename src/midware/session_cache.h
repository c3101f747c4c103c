// The process-wide cache of signed-in users, keyed by the stored form of the
// session id (its hex SHA-256, as in the user's session_id column). An entry
// lives 5 minutes, until InvalidateSession for its id, InvalidateUserSessions
// for its user, or until ClearSessionCache. Cached users are shared by every request of a session and
// never changed after they are stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace nq {
class Uuid;
}
namespace nq::data {
class User;
}

namespace nq::midware {

using CachedUser = std::shared_ptr<const data::User>;

inline constexpr std::chrono::minutes kSessionCacheTTL{5};

// The live entry for `stored_id`, or null; an expired entry is removed.
CachedUser CacheGet(std::string_view stored_id);
void CacheSet(std::string_view stored_id, CachedUser u);
void CacheDelete(std::string_view stored_id);

// Drops the entry of one session (by its stored form).
void InvalidateSession(std::string_view stored_id);
// Drops every entry of one user (sign-out, password change).
void InvalidateUserSessions(const Uuid& user_id);
// Drops every entry, so changes to users take effect on the next request
// (also the kept states of API keys, whose creators may have changed).
void ClearSessionCache();

}  // namespace nq::midware
