#include "accounts/signin/auth_database.h"

#include "accounts/signin/session_cache_hooks.h"
#include "core/mutex.h"
#include "data/client.h"

#include <mutex>

namespace nq::accounts {
namespace {

nq::Mutex mu;
std::shared_ptr<const data::Client> current GUARDED_BY(mu);

}  // namespace

void SetAuthDatabase(const data::Client& db) {
  // The guard caches what it reads from here; writes to those rows refresh it.
  WatchSessionRows(db);
  auto next = std::make_shared<const data::Client>(db);
  nq::MutexLock lock(mu);
  current = std::move(next);
}

std::shared_ptr<const data::Client> AuthDatabase() {
  nq::MutexLock lock(mu);
  return current;
}

}  // namespace nq::accounts
