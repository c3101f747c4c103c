/*
 * Keeps one replaceable set of session-cache callbacks and forwards each call to the matching one,
 * doing nothing while it is unset.
 */
#include "accounts/session_cache_hooks.h"

#include <memory>
#include <mutex>

namespace nq::accounts {
namespace {

std::mutex mu;
std::shared_ptr<const SessionCacheHooks> hooks;

// Returns a shared copy, so a callback runs without the lock and stays alive even if the set is
// replaced meanwhile.
std::shared_ptr<const SessionCacheHooks> Current() {
  std::lock_guard lock(mu);
  return hooks;
}

}  // namespace

void SetSessionCacheHooks(SessionCacheHooks h) {
  auto next = std::make_shared<const SessionCacheHooks>(std::move(h));
  std::lock_guard lock(mu);
  hooks = std::move(next);
}

void ClearCachedSessions() {
  if (auto h = Current(); h && h->clear_all) h->clear_all();
}

void DropCachedSession(std::string_view stored_id) {
  if (auto h = Current(); h && h->drop_one) h->drop_one(stored_id);
}

void DropCachedSessionsOf(const Uuid& user_id) {
  if (auto h = Current(); h && h->drop_user) h->drop_user(user_id);
}

}  // namespace nq::accounts
