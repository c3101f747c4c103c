// A migrated, empty database per test on each backend: SQLite in memory, and
// PostgreSQL in a schema of its own when NQ_TEST_PG_DSN names a server.
#pragma once

#include "../pg_required.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/migrate/migrate.h"
#include "must.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace nq::data::testing {

// An empty variable counts as unset, so a null result is the single "no server" answer that SetUp
// has to test.
inline const char* PgDsn() {
  const char* dsn = std::getenv("NQ_TEST_PG_DSN");
  return dsn && *dsn ? dsn : nullptr;
}

// The dashes go because SetUp puts the name unquoted into CREATE SCHEMA, where a dash would not
// parse.
inline std::string UniqueName() {
  std::string id = Uuid::New().String();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

inline void EnsureSealingKey() {
  if (!seal::HasKey()) seal::SetKey(std::vector<uint8_t>(32, 7));
}

class DataTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    EnsureSealingKey();
    if (GetParam() == "sqlite") {
      client_ = Client::Open("sqlite3", ":memory:").value();
    } else {
      if (!PgDsn()) NQ_SKIP_WITHOUT_PG();
      admin_ = driver::Open("postgres", PgDsn()).value();
      // The "t_" prefix is needed because an unquoted PostgreSQL name cannot start with a digit,
      // and a UUID can.
      schema_ = "t_" + UniqueName();
      admin_->Exec(ctx_, "CREATE SCHEMA " + schema_, {}).value();
      // With this search_path, unqualified table names resolve inside the new schema, so tests
      // that share a server do not see each other's rows.
      client_ = Client::Open("postgres", std::string(PgDsn()) + " options='-c search_path=" + schema_ + "'").value();
    }
    if (Error e = client_.Schema().Create(ctx_)) FAIL() << e.Message();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed, so either handle may still be
    // unset here. The client closes first, then the admin connection drops the schema the client
    // was using.
    if (client_.valid()) (void)client_.Close();
    if (admin_) {
      (void)admin_->Exec(ctx_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", {});
      (void)admin_->Close();
    }
  }

  bool pg() const { return GetParam() == "postgres"; }
  // Runs raw SQL on the test database.
  driver::ResultSet Sql(const std::string& q, const driver::Args& args = {}) {
    std::string text = q;
    if (pg()) text = sql::Finalize(driver::Dialect::Postgres, q);
    return client_.config().driver->Query(ctx_, text, args).value();
  }

  Context ctx_ = Context::Background();
  Client client_;

 private:
  std::shared_ptr<driver::Driver> admin_;
  std::string schema_;
};

#define NQ_DATA_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "postgres"), \
                           [](const auto& info) { return info.param; })

}  // namespace nq::data::testing
