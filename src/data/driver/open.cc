/*
 * Turns a driver name and connection string into a PoolDriver; the name decides which session
 * factory the pool gets.
 */
#include "data/driver/pg_session.h"
#include "data/driver/pool_driver.h"
#include "data/driver/sqlite_session.h"

namespace nq::data::driver {

Result<std::shared_ptr<Driver>> Open(const std::string& name, const std::string& dsn) {
  if (name == "sqlite3") {
    auto parsed = ParseSqliteDsn(dsn);
    if (!parsed.ok()) return parsed.error();
    return std::shared_ptr<Driver>(std::make_shared<PoolDriver>(NewSqliteFactory(std::move(*parsed))));
  }
  if (name == "postgres") {
    // Only parses the string, so a malformed one fails here without any server being contacted.
    if (Error e = ValidatePgConnInfo(dsn)) return e;
    return std::shared_ptr<Driver>(std::make_shared<PoolDriver>(NewPgFactory(dsn)));
  }
  return Errorf("sql: unknown driver {} (forgotten import?)", Quote(name));
}

}  // namespace nq::data::driver
