// Additive schema migration: compares the database with the table registry
// and creates what is missing (tables, columns, named indexes, unique keys,
// foreign keys); it never drops a table, column or index and never touches a
// table or column the registry does not know.
//
// PostgreSQL also brings existing registry columns in line: type, default
// (set or dropped) and nullability (rows holding NULL take the static default
// before a column becomes NOT NULL). Foreign keys are added after every table
// exists, so tables that refer to each other in a cycle can be created.
//
// SQLite cannot alter a column or add a foreign key to one: a table whose
// columns or foreign keys differ from the registry, or that lacks a required
// column without a static default, is rebuilt the way SQLite documents (new
// table, copy, drop, rename, indexes again) with foreign keys off on the
// migration's connection and every key checked before the commit; other
// missing columns are added in place, each with its own reference. A required
// column without a default on a table with rows fails on both databases.
// PostgreSQL also gets the case-folding function nq_fold (see
// driver/casefold.h), made again only when its table changed. SQLite also
// gets the tables and triggers of the kept counts (kept_state.h), created,
// replaced when they differ from their declarations and counted afresh then;
// PostgreSQL its kept node counts, made when a part is missing or differs and
// counted afresh then or when they differ from a fresh count;
// both get the kept state the caller declares in Options.
// The migration is the one place that creates schema objects.
#pragma once

#include "core/context.h"
#include "data/driver/driver.h"
#include "data/entity.h"
#include "data/migrate/kept_state.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::data::migrate {

// Kept state that a layer above declares (its tables and triggers are the
// migration's like those of kept_state.h): `kept` on SQLite, brought in line
// as KeptTables() are; `postgres_kept` on PostgreSQL, statements that make
// the same state there whatever it was (IF NOT EXISTS, OR REPLACE), run in
// the migration's transaction after everything else.
struct Options {
  std::vector<KeptTable> kept;
  std::vector<std::string> postgres_kept;
};

class Schema {
 public:
  explicit Schema(std::shared_ptr<driver::Driver> drv) : drv_(std::move(drv)) {}
  // Applies the table registry to the database, in one transaction.
  Error Create(const Context& ctx, Options opts = {}) const;
  // Writes the statements Create would run, each followed by ";\n"; only reads the database.
  Error WriteTo(const Context& ctx, std::string& out, Options opts = {}) const;
  const std::shared_ptr<driver::Driver>& driver() const { return drv_; }

 private:
  std::shared_ptr<driver::Driver> drv_;
};

// Plans and applies `tables` over the schema's connection.
Error Create(const Context& ctx, const Schema& s, const std::vector<TableDesc>& tables, Options opts = {});
// The statements that bring the database in line with `tables`; none when it is.
Result<std::vector<std::string>> Plan(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables,
                                      const Options& opts = {});

// The column type of a kind in a dialect ("uuid", "character varying", ...).
std::string ColumnType(driver::Dialect d, const ColumnDesc& c);

}  // namespace nq::data::migrate
