// The process-wide cache of signed-in users, keyed by the stored form of the
// session id (its hex SHA-256, as in the user's session_id column). An entry
// lives 5 minutes, until InvalidateSession for its id, InvalidateUserSessions
// for its user, or until ClearSessionCache. Cached users are shared by every
// request of a session and never changed after they are stored.
//
// A write to a user or tenant row marks the entries it concerns stale
// (MarkUserStale, MarkTenantStale, MarkAllStale, called by the data layer's
// mutation hooks once the write is committed): the next request of such a
// session reads its user again and the entry is refreshed in place, keeping
// its expiry. A user read while a mark happened is stored stale, so a read
// that raced a write never stands as fresh.
#pragma once

#include <chrono>
#include <cstdint>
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

struct CacheHit {
  CachedUser usr;      // null on a miss
  bool stale = false;  // the user or its tenant changed since it was read
};

// The count of marks so far; take it before reading a user to store.
uint64_t CacheGeneration();
// The live entry for `stored_id`; an expired entry is removed.
CacheHit CacheGet(std::string_view stored_id);
// Stores a user read after CacheGeneration() gave `generation`.
void CacheSet(std::string_view stored_id, CachedUser u, uint64_t generation);
// Replaces the user of a live entry (read after `generation`), keeping the
// entry's expiry; nothing when the entry is gone.
void CacheRefresh(std::string_view stored_id, CachedUser u, uint64_t generation);
void CacheDelete(std::string_view stored_id);

// Drops the entry of one session (by its stored form).
void InvalidateSession(std::string_view stored_id);
// Drops every entry of one user (sign-out, password change).
void InvalidateUserSessions(const Uuid& user_id);
// Drops every entry, so changes to users take effect on the next request
// (also the kept states of API keys, whose creators may have changed).
void ClearSessionCache();

void MarkUserStale(const Uuid& user_id);
void MarkTenantStale(const Uuid& tenant_id);
void MarkAllStale();

}  // namespace nq::midware
