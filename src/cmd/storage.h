// The process-wide database client and the steps that open and close it: the
// serve bootstrap (SetStorage, in serve_steps.h), the smaller opening of the
// one-shot commands, and the sealing key of secret fields.
#pragma once

#include "core/error.h"
#include "data/client.h"

#include <string>

namespace nq::cmd {

// The client that serve's database step opened; null before it ran.
data::Client* StorageClient();

// Opens the database for a one-shot command and creates or upgrades the
// schema: PostgreSQL with --db-username, else --sqlite-dsn, else the file
// nq.db. No logging, hooks or upgrades. The caller closes it (CloseDatabase).
Error OpenDBOnly();

// "host=… port=… user=… dbname=… password=… sslmode=…" from the flags; the SSL
// mode is --db-sslmode, else "disable" under --test and "require" otherwise.
std::string PostgresDSNFromFlags();

// Where the sealing key lives for a database: beside a SQLite file
// ("<file>.key"), "nq-seal.key" in the working directory for PostgreSQL, and
// empty (a key for this run only) for an in-memory database.
std::string SealKeyPathFor(const std::string& driver, const std::string& dsn);

// Loads or creates the sealing key for the database and installs it.
Error InstallSealKey(const std::string& driver, const std::string& dsn);

// Publishes `c` as the process-wide client (tests and the serve step).
void SetStorageClient(data::Client c);

}  // namespace nq::cmd
