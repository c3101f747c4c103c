// A benchmark's database of one backend, migrated: a schema of its own on
// the PostgreSQL server NQ_TEST_PG_DSN names, or a SQLite file (WAL, as
// served) in a directory of its own. `name` tells one program's databases
// from another's; both carry the process id.
#pragma once

#include "data/client.h"
#include "data/migrate/migrate.h"
#include "support/raw_sql.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace nq::benchsql {

struct BenchDatabase {
  data::Client db;
  std::string dsn;  // what a hand-written connection (PgRaw, SqliteRaw) opens
};

inline std::string BenchSchema(const std::string& name) { return name + "_" + std::to_string(::getpid()); }
inline std::filesystem::path BenchDir(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("nq-" + name + "-" + std::to_string(::getpid()));
}

inline BenchDatabase OpenBenchDatabase(bool pg, const std::string& name) {
  BenchDatabase out;
  if (pg) {
    const char* base = std::getenv("NQ_TEST_PG_DSN");
    if (!base) throw std::runtime_error("NQ_TEST_PG_DSN is not set");
    PgRaw(base).Exec("CREATE SCHEMA " + BenchSchema(name));
    out.dsn = std::string(base) + " options='-c search_path=" + BenchSchema(name) + "'";
    out.db = Must(data::Client::Open("postgres", out.dsn), "open");
  } else {
    std::filesystem::create_directories(BenchDir(name));
    out.dsn = (BenchDir(name) / "bench.db").string();
    out.db = Must(data::Client::Open("sqlite3", out.dsn), "open");
  }
  Must(out.db.Schema().Create(Ctx()), "migrate");
  return out;
}

// The fixture of a backend (0 SQLite, 1 PostgreSQL): made by `seed` (told
// whether the backend is PostgreSQL) on first use, kept until the program ends.
template <class Fixture, class Seed>
Fixture& OnFirstUse(int backend, Seed seed) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[backend];
  if (!slot) slot = seed(backend == 1);
  return *slot;
}

// Removes what OpenBenchDatabase made under `name` in this process.
inline void DropBenchDatabases(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(name), ec);
  if (const char* base = std::getenv("NQ_TEST_PG_DSN")) {
    try {
      PgRaw(base).Exec("DROP SCHEMA IF EXISTS " + BenchSchema(name) + " CASCADE");
    } catch (const std::exception&) {
    }
  }
}

}  // namespace nq::benchsql
