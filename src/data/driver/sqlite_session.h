// Sessions on SQLite through its C API: foreign keys on, the busy timeout and
// the journal mode on every connection, a prepared-statement cache per
// connection, and one writer at a time from this process.
#pragma once

#include "data/driver/session.h"
#include "data/driver/sqlite_dsn.h"

namespace nq::data::driver {

std::unique_ptr<SessionFactory> NewSqliteFactory(SqliteDsn dsn);

}  // namespace nq::data::driver
