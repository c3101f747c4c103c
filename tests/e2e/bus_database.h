// A message-bus database of its own on the test PostgreSQL server, for the
// end-to-end tests that run nqdb with a bus.
#pragma once

#include "e2e_backend.h"

#include "bus/router.h"
#include "data/driver/driver.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace nq::e2e {

// A bus database of its own on the test PostgreSQL server.
class BusDatabase {
 public:
  BusDatabase() {
    static int seq = 0;
    name_ = "bus_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(++seq);
    admin_ = data::driver::Open("postgres", std::getenv("NQ_TEST_PG_DSN")).value();
    EXPECT_TRUE(Admin("CREATE DATABASE " + name_).ok());
    dsn_ = "host=127.0.0.1 port=" + std::string(std::getenv("NQ_TEST_PG_PORT")) + " user=nqtest dbname=" + name_ +
           " sslmode=disable connect_timeout=2";
  }
  ~BusDatabase() { (void)Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  const std::string& dsn() const { return dsn_; }
  // Refuses new connections and ends the open ones, or lets them in again.
  void SetDown(bool down) {
    ASSERT_TRUE(Admin("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS " + (down ? "false" : "true")).ok());
    if (down) {
      ASSERT_TRUE(Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {name_}).ok());
    }
  }

 private:
  Result<data::driver::ResultSet> Admin(const std::string& sql, const data::driver::Args& args = {}) {
    return admin_->Query(Context::Background(), sql, args);
  }
  std::shared_ptr<bus::BusDB> admin_;
  std::string name_, dsn_;
};

}  // namespace nq::e2e
