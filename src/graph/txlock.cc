#include "graph/txlock.h"

#include "core/mutex.h"
#include "core/striped_mutex.h"
#include "data/driver/driver.h"

#include <mutex>

namespace nq::graph {
namespace {

// Keys are a table name and a row id, so they are as many as the rows they
// guard: they share a fixed set of mutexes.
nq::Mutex& KeyMutex(const std::string& key) {
  static StripedMutex<256> stripes;
  return stripes.For(key);
}

}  // namespace

Error InLockedTx(const data::Client& db, const Context& ctx, const std::string& key,
                 const std::function<Error(data::Tx&)>& fn) {
  nq::MutexLock lk(KeyMutex(key));
  return data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    if (Error e = LockKeyInTx(tx, ctx, key)) return e;
    return fn(tx);
  });
}

Error LockKeyInTx(data::Tx& tx, const Context& ctx, const std::string& key) {
  if (tx.config().dialect() != data::driver::Dialect::Postgres) return Error();
  auto r = tx.config().driver->Query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                                     data::driver::Args{key});
  if (!r.ok()) return Wrap(r.error(), "taking lock " + key + ": ");
  return Error();
}

}  // namespace nq::graph
