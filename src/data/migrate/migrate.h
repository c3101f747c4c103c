// Additive schema migration: creates missing tables, columns, indexes and
// foreign keys, brings column nullability and defaults in line where the
// database allows it, and never drops anything.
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
  // Applies the table registry to the database.
  Error Create(const Context& ctx, Options opts = {}) const;
  // Writes the statements Create would run, one per line; only reads the database.
  Error WriteTo(const Context& ctx, std::string& out, Options opts = {}) const;
  const std::shared_ptr<driver::Driver>& driver() const { return drv_; }

 private:
  std::shared_ptr<driver::Driver> drv_;
};

// Plans and applies `tables` over the schema's connection.
Error Create(const Context& ctx, const Schema& s, const std::vector<TableDesc>& tables, Options opts = {});
// The statements that bring the database in line with `tables`.
Result<std::vector<std::string>> Plan(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables);

// The column type of a kind in a dialect ("uuid", "character varying", ...).
std::string ColumnType(driver::Dialect d, const ColumnDesc& c);

}  // namespace nq::data::migrate
