// Reading a SQLite data source: a path, ":memory:" or a "file:" URI whose
// parameters starting with "_" belong to the driver and are taken out.
#pragma once

#include "core/error.h"

#include <string>

namespace nq::data::driver {

struct SqliteDsn {
  // What sqlite3_open_v2 gets (with SQLITE_OPEN_URI): the path, or the URI
  // without the driver's own parameters.
  std::string filename;
  int busy_timeout_ms = 5000;
  // The journal mode every connection sets; empty leaves SQLite's choice.
  std::string journal_mode;
  // In memory, or a private temporary database: either lives only as long as
  // a connection to it does.
  bool memory = false;
  bool shared_cache = false;

  // Without a shared cache every connection would see a database of its own.
  bool SingleConnection() const { return memory && !shared_cache; }
};

Result<SqliteDsn> ParseSqliteDsn(const std::string& dsn);

}  // namespace nq::data::driver
