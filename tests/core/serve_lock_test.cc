// The serve lock: a second holder is refused with this process named, and a
// PostgreSQL lock whose connection ends is taken again unless another serve
// took it meanwhile.
#include "cmd/serve_lock.h"

#include "../pg_required.h"
#include "core/context.h"
#include "data/driver/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace nq::cmd {
namespace {

using ::testing::HasSubstr;

constexpr ServeLockWaits kNoWait{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                 std::chrono::milliseconds(1)};

std::string ThisProcess() { return "(pid " + std::to_string(::getpid()) + " on "; }

TEST(ServeLock, SqliteFileIsHeldUntilReleased) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nq-serve-lock.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string dsn = "file:" + dir + "/nq.db?cache=shared&_fk=1";
  auto first = ServeLock::Take("sqlite3", dsn, "nq.db", kNoWait);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = ServeLock::Take("sqlite3", dir + "/nq.db", "nq.db", kNoWait);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().Message(), HasSubstr("the database nq.db is in use by another nqdb serve " + ThisProcess()));
  (*first)->Release();
  EXPECT_TRUE(ServeLock::Take("sqlite3", dsn, "nq.db", kNoWait).ok());
  EXPECT_TRUE(ServeLock::Take("sqlite3", "file:ent?mode=memory&cache=shared", "memory", kNoWait).ok());
  EXPECT_TRUE(ServeLock::Take("sqlite3", "file:ent?mode=memory&cache=shared", "memory", kNoWait).ok());
  std::filesystem::remove_all(dir);
}

class PgServeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("NQ_TEST_PG_DSN");
    if (!dsn) NQ_SKIP_WITHOUT_PG();
    admin_ = data::driver::Open("postgres", dsn).value();
    db_ = "serve_lock_" + std::to_string(::getpid());
    ASSERT_TRUE(admin_->Exec(ctx_, "CREATE DATABASE " + db_, {}).ok());
    dsn_ = std::string(dsn) + " dbname=" + db_;
  }
  void TearDown() override {
    if (admin_) {
      (void)admin_->Exec(ctx_, "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)", {});
      (void)admin_->Close();
    }
  }
  int64_t Holders() {
    auto r = admin_->Query(ctx_,
                           "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE "
                           "l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND d.datname = '" + db_ + "'",
                           {});
    return r.ok() ? std::get<int64_t>(r->rows.at(0).at(0)) : -1;
  }
  // Ends the sessions of the serve locks and waits until their locks are gone.
  void EndLockSessions() {
    ASSERT_TRUE(admin_
                    ->Query(ctx_,
                            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_ +
                                "' AND application_name LIKE 'nqdb serve%'",
                            {})
                    .ok());
    for (int i = 0; i < 1000 && Holders() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Holders(), 0);
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<data::driver::Driver> admin_;
  std::string db_, dsn_;
};

TEST_F(PgServeLock, LostConnectionTakesTheLockAgainUnlessAnotherServeHasIt) {
  auto lock = ServeLock::Take("postgres", dsn_, "test db", kNoWait);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  EXPECT_EQ(Holders(), 1);
  EXPECT_FALSE((*lock)->Check());
  auto second = ServeLock::Take("postgres", dsn_, "test db", kNoWait);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().Message(), HasSubstr("the database test db is in use by another nqdb serve " + ThisProcess()));

  EndLockSessions();
  if (HasFatalFailure()) return;
  EXPECT_FALSE((*lock)->Check());
  EXPECT_EQ(Holders(), 1);

  EndLockSessions();
  if (HasFatalFailure()) return;
  auto other = ServeLock::Take("postgres", dsn_, "test db", kNoWait);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  Error lost = (*lock)->Check();
  ASSERT_TRUE(lost);
  EXPECT_THAT(lost.Message(), HasSubstr("another nqdb serve " + ThisProcess()));
  (*other)->Release();
  (*lock)->Release();
}

}  // namespace
}  // namespace nq::cmd
