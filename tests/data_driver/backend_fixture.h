// A fresh, empty database per test on each backend: SQLite in memory, SQLite
// in a temporary file (WAL), and PostgreSQL in a schema of its own when
// NQ_TEST_PG_DSN names a server.
#pragma once

#include "../pg_required.h"
#include "core/uuid.h"
#include "data/driver/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nq::data::driver::testing {

inline const char* PgDsn() {
  const char* dsn = std::getenv("NQ_TEST_PG_DSN");
  return dsn && *dsn ? dsn : nullptr;
}

class DriverBackend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "sqlite_memory") {
      db_ = Open("sqlite3", ":memory:").value();
    } else if (kind == "sqlite_file") {
      dir_ = std::filesystem::temp_directory_path() /
             ("nq-drv-" + Unique());
      std::filesystem::create_directories(dir_);
      db_ = Open("sqlite3", "file:" + file().string() + "?_fk=1").value();
    } else {
      if (!PgDsn()) NQ_SKIP_WITHOUT_PG();
      admin_ = Open("postgres", PgDsn()).value();
      schema_ = "drv_" + Unique();
      admin_->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_, {}).value();
      db_ = Open("postgres", std::string(PgDsn()) + " options='-c search_path=" + schema_ + "'").value();
    }
  }

  void TearDown() override {
    if (db_) (void)db_->Close();
    if (admin_) {
      (void)admin_->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", {});
      (void)admin_->Close();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& schema() const { return schema_; }
  // The database file of the sqlite_file case.
  std::filesystem::path file() const { return dir_ / "test.db"; }
  bool pg() const { return db_->dialect() == Dialect::Postgres; }
  // In-memory SQLite runs on one connection: a second caller waits for it.
  bool single_connection() const { return GetParam() == "sqlite_memory"; }
  const std::string& Sql(const std::string& sqlite, const std::string& postgres) const {
    return pg() ? postgres : sqlite;
  }
  int64_t Count(const std::string& table, Conn* on = nullptr) {
    auto rs = (on ? on : db_.get())->Query(Context::Background(), "SELECT COUNT(*) FROM " + table, {}).value();
    return std::get<int64_t>(rs.rows.at(0).at(0));
  }

  std::shared_ptr<Driver> db_;

 private:
  // Test processes may run side by side: every database gets a random name.
  static std::string Unique() {
    std::string id = Uuid::New().String();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
  }

  std::shared_ptr<Driver> admin_;
  std::string schema_;
  std::filesystem::path dir_;
};

// The same fixture for tests of one backend's own behaviour.
class DriverSqliteBackend : public DriverBackend {};
class DriverPostgresBackend : public DriverBackend {};

}  // namespace nq::data::driver::testing
