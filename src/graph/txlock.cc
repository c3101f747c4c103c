#include "graph/txlock.h"

#include "data/driver/driver.h"

#include <map>
#include <memory>
#include <mutex>

namespace nq::graph {
namespace {

// One mutex per key that was ever locked; a key is a table name and a row id,
// so the table grows with the rows it guards and never shrinks.
std::mutex& KeyMutex(const std::string& key) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lk(table_mu);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

Error InLockedTx(const data::Client& db, const Context& ctx, const std::string& key,
                 const std::function<Error(data::Tx&)>& fn) {
  std::lock_guard lk(KeyMutex(key));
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
