// The copy engine of `migrate-db`: a SQLite source read in one snapshot and
// a PostgreSQL target written table by table, each table in its own
// transaction that also checks what it wrote (row count and an order-free
// checksum of the converted rows, read back from the target) and records the
// table in the progress table, so an interrupted run resumes after the last
// table it committed.
#pragma once

#include "core/error.h"
#include "data/entity.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;
struct sqlite3;

namespace nq::migratedb {

// The progress table; made and dropped by the schema migration (see
// ProgressTableStatement), written by the engine.
inline constexpr const char* kProgressTable = "nq_migrate_progress";
std::string CreateProgressTableStatement();
std::string DropProgressTableStatement();

// A table's rows as compared between source and target.
struct TableSum {
  int64_t rows = 0;
  uint64_t checksum = 0;  // the sum of the rows' hashes, modulo 2^64
  bool operator==(const TableSum& o) const { return rows == o.rows && checksum == o.checksum; }
};
std::string ChecksumText(uint64_t c);

// The source: a SQLite file opened read-only, with one read transaction held
// from Open to the end, so every table is read in one snapshot. The name is a
// file's, never a URI (nothing in it changes how the file is opened), and
// reading leaves nothing beside the file: without a write-ahead log or a
// journal beside it the file is read as immutable (its serve lock held shared
// when it has one, so no serve starts on it meanwhile); with one, what is
// there is read as SQLite reads it.
class Source {
 public:
  static Result<std::unique_ptr<Source>> Open(const std::string& path);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Error Ping();
  // Refuses a source that lacks a table or column of `tables`.
  Error CheckHasSchema(const std::vector<data::TableDesc>& tables);
  // The count and checksum of the table's converted rows, deferred columns left out.
  Result<TableSum> Sum(const data::TableDesc& t, const std::vector<std::string>& deferred);
  sqlite3* db() const { return db_; }

 private:
  Source(sqlite3* db, int lock_fd) : db_(db), lock_fd_(lock_fd) {}
  sqlite3* db_;
  int lock_fd_;  // the serve lock held shared, or -1
};

// The target: one libpq connection opened from keyword/value pairs.
class Target {
 public:
  static Result<std::unique_ptr<Target>> Connect(const std::vector<std::pair<std::string, std::string>>& params);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // One statement without parameters; its rows as text (null as nullopt-like "\N"-free: empty optional).
  Error Exec(const std::string& sql);
  Result<std::vector<std::vector<std::string>>> Rows(const std::string& sql,
                                                      const std::vector<std::string>& params = {});
  pg_conn* conn() const { return conn_; }
  std::string RoleName();

 private:
  explicit Target(pg_conn* c) : conn_(c) {}
  pg_conn* conn_;
};

struct Progress {
  bool found = false;                     // a progress row exists: an earlier run is resumed
  std::string fk_mode;                    // "disabled" or "enabled" of that run
  std::map<std::string, TableSum> tables;  // table name → what was committed
  std::map<std::string, bool> backfilled;  // "table.column" → done
};
Result<Progress> ReadProgress(Target& t);
// Records the run's foreign-key mode (in its own transaction).
Error RecordRun(Target& t, const std::string& fk_mode);

// "SELECT count(*) FROM tenants" on the target.
Result<int64_t> TenantCount(Target& t);
// Whether the target role may switch foreign-key triggers off for a session.
bool CanDisableFKChecks(Target& t);
// The target's sum of a table, deferred columns left out.
Result<TableSum> TargetSum(Target& t, const data::TableDesc& table, const std::vector<std::string>& deferred);

// Copies one table in one transaction and records it in the progress table
// there; the copy is refused (rolled back) when the target's rows do not
// match the source's. The number of rows copied.
Result<int64_t> CopyTable(Source& src, Target& dst, const data::TableDesc& t, const std::vector<std::string>& deferred,
                          bool checks_off);
// Fills the deferred columns of a table, one transaction per column, each
// recorded in the progress table; `done` holds the columns filled before.
Error BackfillDeferred(Source& src, Target& dst, const data::TableDesc& t, const std::vector<std::string>& deferred,
                       const std::map<std::string, bool>& done);

// References that point at no row, per foreign key (with checks off).
struct Dangling {
  std::string table, column, ref_table;
  int64_t rows = 0;
};
Result<std::vector<Dangling>> CountDangling(Target& t, const std::vector<const data::TableDesc*>& tables);

}  // namespace nq::migratedb
