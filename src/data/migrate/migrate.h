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
// SQLite cannot alter a column, so existing columns stay as they are there;
// foreign keys sit in CREATE TABLE (SQLite accepts a reference to a table not
// yet created), and a column added later carries its own reference. SQLite
// also refuses to add a NOT NULL column without a non-NULL default, whatever
// the table holds: such a column (required, no static default) is added as
// nullable there, so the rows that exist read the kind's zero value, and the
// builders keep refusing to create a row without it. (PostgreSQL adds it as
// NOT NULL, which fails on a table that holds rows.)
#pragma once

#include "core/context.h"
#include "data/driver/driver.h"
#include "data/entity.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::data::migrate {

struct Options {};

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
Result<std::vector<std::string>> Plan(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables);

// The column type of a kind in a dialect ("uuid", "character varying", ...).
std::string ColumnType(driver::Dialect d, const ColumnDesc& c);

}  // namespace nq::data::migrate
