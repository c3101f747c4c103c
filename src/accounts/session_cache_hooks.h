// How the sign-in routes reach the authentication guard's session cache, which
// lives above them: building the guard installs the hooks, and without a guard
// there is no cache to drop.
#pragma once

#include "core/uuid.h"

#include <functional>
#include <string_view>

namespace nq::accounts {

struct SessionCacheHooks {
  std::function<void()> clear_all;
  std::function<void(std::string_view stored_id)> drop_one;
  std::function<void(const Uuid& user_id)> drop_user;
};

void SetSessionCacheHooks(SessionCacheHooks hooks);
// Empties the whole cache (after a refresh or a change to users).
void ClearCachedSessions();
// Drops one session by its stored form.
void DropCachedSession(std::string_view stored_id);
// Drops every cached session of one user. Sign-out calls it; so must every
// change of a user's password.
void DropCachedSessionsOf(const Uuid& user_id);

}  // namespace nq::accounts
