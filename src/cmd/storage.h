// Opening and closing the database for `serve` (SetStorage, with the bootstrap)
// and for the one-shot commands (OpenDBOnly), and the sealing key of secret
// fields that belongs with it.
#pragma once

#include "cmd/serve_lock.h"
#include "cmd/serve_steps.h"
#include "core/error.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nq::audit {
class Writer;
}

namespace nq::cmd {

// Opens the database for a one-shot command and creates or upgrades the
// schema: PostgreSQL with --db-username, else --sqlite-dsn, else the file
// nq.db. No logging, hooks or upgrades. The caller closes it.
Result<data::Client> OpenDBOnly(const ServeOptions& o);

// "host=… port=… user=… dbname=… password=… sslmode=…" from the options; the
// SSL mode is --db-sslmode, else "disable" under --test and "require" otherwise.
std::string PostgresDSN(const ServeOptions& o);
// The same parts as keyword/value pairs, for a connection of its own.
std::vector<std::pair<std::string, std::string>> PostgresParams(const ServeOptions& o);

// Where the sealing key lives for a database: --seal-key-file, else beside a
// SQLite file ("<file>.key"), "nq-seal.key" in the working directory for
// PostgreSQL, and empty (a key for this run only) for an in-memory database.
std::string SealKeyPathFor(const ServeOptions& o, const std::string& driver, const std::string& dsn);

// The file of a SQLite data source, or empty when it lives in memory.
std::string SqliteFile(const std::string& dsn);

// Whether any sealed field of the database holds a sealed value.
Result<bool> HoldsSealedValues(const Context& ctx, const data::Client& db);

// Loads the sealing key for the database (NQDB_SEAL_KEY, or the key file) and
// installs it. A missing key file is made, unless the database already holds
// sealed values: then the key was lost and a new one could never open them,
// so this fails with a message that names the file.
Result<SealingKey> InstallSealKey(const ServeOptions& o, const data::Client& db, const std::string& driver,
                                  const std::string& dsn);

// Makes a SQLite database file that does not exist yet with mode 0600; SQLite
// gives its WAL and shared-memory files the mode of the database file.
Error CreatePrivateSqliteFile(const std::string& dsn);

// What serve's database step opened.
struct Storage {
  // Held until the database has closed: no other serve opens it meanwhile.
  std::unique_ptr<ServeLock> lock;
  data::Client db;
  SealingKey sealing_key;
  BootstrapOutcome outcome;
};

// Serve's database step: takes the serve lock of the database (serve_lock.h),
// opens, migrates, marks the import jobs that no process runs any more, installs hooks and the sealing key,
// runs the start-up upgrades and the bootstrap. Failures end the process.
// Audited changes are handed to `audit` (audit/writer.h).
Storage SetStorage(const ServeOptions& o, audit::Writer* audit);

}  // namespace nq::cmd
