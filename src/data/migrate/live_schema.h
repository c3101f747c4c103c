// What a database holds now, as far as the migration compares it with the
// table registry: tables, columns (type, nullability, default), index names,
// foreign-key constraint names and columns, and single-column unique keys.
#pragma once

#include "core/context.h"
#include "data/driver/driver.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nq::data::migrate {

struct LiveColumn {
  std::string type;  // PostgreSQL: information_schema data_type; SQLite: the declared type
  bool nullable = true;
  std::optional<std::string> default_text;  // as the database reports the expression
};

// A foreign key as SQLite reports it (SQLite keeps no constraint names).
struct LiveFk {
  std::string ref_table;
  std::string on_delete;  // "SET NULL", "NO ACTION", "CASCADE", ...
};

struct LiveTable {
  std::map<std::string, LiveColumn> columns;
  std::vector<std::string> column_order;  // the columns in table order
  std::set<std::string> unique_columns;  // columns that a one-column unique constraint or index covers
  std::set<std::string> fk_columns;      // columns that a foreign key starts from
  std::map<std::string, LiveFk> fks;     // SQLite: the foreign key of each referring column
  std::map<std::string, std::string> index_sql;  // SQLite: the statements of the table's own named indexes
};

struct LiveSchema {
  std::map<std::string, LiveTable> tables;
  std::set<std::string> indexes;       // every index name of the schema
  std::set<std::string> foreign_keys;  // foreign-key constraint names (PostgreSQL only)
  // PostgreSQL: the body of the schema's case-folding function, when it has one.
  std::optional<std::string> fold_function;
  // SQLite: the CREATE statement of every table and trigger, by name.
  std::map<std::string, std::string> object_sql;
};

// Reads the current schema (PostgreSQL: the connection's current schema).
Result<LiveSchema> ReadLiveSchema(const Context& ctx, driver::Conn& conn);

}  // namespace nq::data::migrate
