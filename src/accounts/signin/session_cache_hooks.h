// How the sign-in routes reach the authentication guard's session cache, which
// lives above them: building the guard installs the hooks, and without a guard
// there is no cache to drop.
#pragma once

#include "core/uuid.h"

#include <functional>
#include <string_view>

namespace nq::data {
class Client;
}

namespace nq::accounts {

struct SessionCacheHooks {
  std::function<void()> clear_all;
  std::function<void(std::string_view stored_id)> drop_one;
  std::function<void(const Uuid& user_id)> drop_user;
  // The cached sessions to read again on their next request.
  std::function<void(const Uuid& user_id)> stale_user;
  std::function<void(const Uuid& tenant_id)> stale_tenant;
  std::function<void()> stale_all;
};

void SetSessionCacheHooks(SessionCacheHooks hooks);
// Empties the whole cache (after a refresh or a change to users).
void ClearCachedSessions();
// Drops one session by its stored form.
void DropCachedSession(std::string_view stored_id);
// Drops every cached session of one user. Sign-out calls it; so must every
// change of a user's password.
void DropCachedSessionsOf(const Uuid& user_id);

// Mutation hooks on the user and tenant entities of `db`: once a write to
// such a row is committed, the cached sessions it concerns are read again on
// their next request (a write by id marks that user's sessions, or the
// sessions of that tenant's users; a write by condition marks every session),
// and a change of a user's `enabled`, or a user's deletion, drops the kept
// states of API keys. Every writer is covered, not only the routes that
// clear the cache themselves. Installing them twice on one client does
// nothing more.
void WatchSessionRows(const data::Client& db);

}  // namespace nq::accounts
