// Sessions on PostgreSQL through libpq: statements with text parameters
// ($1, $2, ...), cells by column type, and the statement cancelled on the
// server when the caller's context ends.
#pragma once

#include "data/driver/session.h"

namespace nq::data::driver {

// `conninfo` must have passed ValidatePgConnInfo. No connection is made here.
std::unique_ptr<SessionFactory> NewPgFactory(std::string conninfo);

// Checks that libpq can read the connection string. The error names no part
// of it, as it may hold a password.
Error ValidatePgConnInfo(const std::string& conninfo);

}  // namespace nq::data::driver
