/*
 * Connects database writes and sign-in code to a session cache reached only through replaceable
 * callbacks. Direct calls forward to the current callbacks; WatchSessionRows adds mutation hooks
 * that mark sessions stale after a user or tenant write commits. The callbacks are looked up when
 * they are needed, so watching may begin before they are set.
 */
#include "accounts/signin/session_cache_hooks.h"

#include "accounts/apikeys/apikey.h"
#include "core/mutex.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <memory>
#include <mutex>
#include <vector>

namespace nq::accounts {
namespace {

nq::Mutex mu;
std::shared_ptr<const SessionCacheHooks> hooks GUARDED_BY(mu);
// The hook registries already watched (one per client and its transactions).
std::vector<std::weak_ptr<data::HookRegistry>> watched GUARDED_BY(mu);

std::shared_ptr<const SessionCacheHooks> Current() {
  nq::MutexLock lock(mu);
  return hooks;
}

// Runs `fn` once the write of `m` is committed: at once outside a
// transaction (the builder has committed its own), at the commit inside one.
void AfterCommit(data::Mutation& m, std::function<void()> fn) {
  // Marking before the commit would let a request read the old row again and cache it as fresh.
  auto tx = m.Tx();
  if (!tx.ok()) return fn();
  (*tx)->OnCommit([fn = std::move(fn)](data::Committer next) -> data::Committer {
    return [fn, next](const Context& ctx, data::Tx& t) -> Error {
      Error e = next(ctx, t);
      // Runs only when the commit succeeded; a failed commit leaves the cached sessions as they
      // are.
      if (!e) fn();
      return e;
    };
  });
}

// A row just created has no cached sessions to refresh, so creates are passed over.
bool WritesRows(const data::Mutation& m) { return !data::OpIs(m.Op(), data::OpCreate); }

data::Hook UserHook() {
  return data::AfterHook([](const Context&, data::Mutation& m, Error err) -> Error {
    if (err || !WritesRows(m)) return err;
    // Only single-row operations name their row; a write by condition leaves this empty and so
    // marks every session stale.
    const std::optional<Uuid> id = data::OpIs(m.Op(), data::OpUpdateOne | data::OpDeleteOne) ? m.ID() : std::nullopt;
    // A user's deletion, or setting or clearing `enabled`, can change whether API keys work; a
    // change of other fields keeps their states.
    const bool keys_concerned = data::OpIs(m.Op(), data::OpDelete | data::OpDeleteOne) ||
                                m.Field(data::user::FieldEnabled).second || m.FieldCleared(data::user::FieldEnabled);
    // The values are captured now, so the callback does not depend on the mutation at commit time.
    AfterCommit(m, [id, keys_concerned] {
      if (auto h = Current()) {
        if (id && h->stale_user) h->stale_user(*id);
        if (!id && h->stale_all) h->stale_all();
      }
      if (keys_concerned) apikey::ForgetKeyStates();
    });
    return err;
  });
}

data::Hook TenantHook() {
  return data::AfterHook([](const Context&, data::Mutation& m, Error err) -> Error {
    if (err || !WritesRows(m)) return err;
    const std::optional<Uuid> id = data::OpIs(m.Op(), data::OpUpdateOne | data::OpDeleteOne) ? m.ID() : std::nullopt;
    AfterCommit(m, [id] {
      if (auto h = Current()) {
        if (id && h->stale_tenant) h->stale_tenant(*id);
        if (!id && h->stale_all) h->stale_all();
      }
    });
    return err;
  });
}

}  // namespace

void SetSessionCacheHooks(SessionCacheHooks h) {
  auto next = std::make_shared<const SessionCacheHooks>(std::move(h));
  nq::MutexLock lock(mu);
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

void WatchSessionRows(const data::Client& db) {
  const std::shared_ptr<data::HookRegistry>& reg = db.config().reg;
  {
    nq::MutexLock lock(mu);
    std::erase_if(watched, [](const std::weak_ptr<data::HookRegistry>& w) { return w.expired(); });
    for (const auto& w : watched) {
      // The registry is recorded before its hooks are added, so a second caller returns here
      // rather than adding them twice.
      if (w.lock() == reg) return;
    }
    watched.push_back(reg);
  }
  db.User().Use({UserHook()});
  db.Tenant().Use({TenantHook()});
}

}  // namespace nq::accounts
